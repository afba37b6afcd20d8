#include "computecrc32.h"

#include <lzma.h>

namespace deltapatch {

uint32_t ComputeCrc32(const uint8_t* bytes, size_t length)
{
    return ComputeCrc32(bytes, length, 0xFFFFFFFFu);
}

uint32_t ComputeCrc32(const uint8_t* bytes, size_t length, uint32_t previous)
{
    // liblzma's CRC-32 works from constant tables, so concurrent patch tasks
    // share nothing mutable here. It keeps the register with the final XOR,
    // which the engine's checksum leaves out.
    if (length == 0 || !bytes)
        return previous;
    return ~lzma_crc32(bytes, length, ~previous);
}

} // namespace deltapatch
