#ifndef DELTAPATCH_LZMAIOOUT_H
#define DELTAPATCH_LZMAIOOUT_H

#include <cstddef>
#include <cstdint>

#include "streams.h"

#include <lzma.h>

namespace deltapatch {

// An LZMA2 block: the dictionary property byte, the unpacked size as a
// varint32, then a raw LZMA2 stream up to and including its end marker.
// Blocks may follow one another; each one ends where its end marker ends.

// Reads one block at the input's position and appends its unpacked bytes to
// the output. On success the input is left at the first byte after the end
// marker; on failure the output's size is unchanged. A block whose declared
// size is above the output's headroom (see WriteStream::SetLimit) is refused
// before anything is allocated for it.
bool DecodeLzma2Block(ReadStream* input, WriteStream* output);

// Appends one block holding the given bytes (at most 0xFFFFFFFF of them).
bool CompressBufferLzma2(const uint8_t* bytes, size_t length, WriteStream* output);

// As CompressBufferLzma2 with liblzma's preset (0..9; the block writer uses
// kLzma2BlockPreset) and a dictionary of at most maxDictionary bytes, which is all a reader
// then allocates for it. Gives up without a log line, leaving output as it
// was, once the block would pass sizeLimit bytes.
bool CompressBufferLzma2Bounded(const uint8_t* bytes, size_t length, uint32_t preset, uint32_t maxDictionary,
                                uint64_t sizeLimit, WriteStream* output);

// The liblzma preset of the block writer.
constexpr uint32_t kLzma2BlockPreset = 9;

// How starting the block writer's encoder ended.
enum class Lzma2EncoderStart { Started, PresetRefused, NotStarted };

// Starts on stream (with its allocator, if set) the encoder the block writer
// uses for a block of length bytes: liblzma's preset, the dictionary no
// larger than the input (nor below 4 KiB) nor above maxDictionary. *property
// gets the block's dictionary byte. The caller feeds the stream and ends it
// with lzma_end, also after a failed start.
Lzma2EncoderStart StartLzma2BlockEncoder(lzma_stream* stream, uint64_t length, uint32_t preset, uint32_t maxDictionary,
                                         uint8_t* property);

// Appends one block holding the input's remaining bytes and consumes them.
bool CompressStreamLzma2(ReadStream* input, WriteStream* output);

} // namespace deltapatch

#endif
