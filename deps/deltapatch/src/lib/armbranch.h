#ifndef DELTAPATCH_ARMBRANCH_H
#define DELTAPATCH_ARMBRANCH_H

#include <cstdint>

namespace deltapatch {

// The branch instructions of 32-bit ARM code, taken apart into an op and a
// target by the ARM disassembler and put together again when an encoded
// program is assembled; one codec, so that the two cannot drift apart.

// ARM branch forms: 0 Thumb conditional (16-bit), 1 Thumb unconditional
// (16-bit), 2 ARM B/BL, 3 Thumb-2 BL/BLX/B.W, 4 Thumb-2 conditional B.W.
enum ArmBranchType : uint8_t {
    ARM_OFF8 = 0,
    ARM_OFF11 = 1,
    ARM_OFF24 = 2,
    ARM_OFF25 = 3,
    ARM_OFF21 = 4,
};

// value: the halfword (types 0, 1), the word (2), or first halfword x
// 65536 + second (3, 4); rva decides the BLX alignment of type 3.
bool DecodeArmBranch(uint8_t type, uint32_t value, uint32_t rva, uint16_t* armOp, uint32_t* relativeTarget);
// displacement: target - rva. The result is in the same form as value.
bool EncodeArmBranch(uint8_t type, uint16_t armOp, uint32_t displacement, uint32_t* value);

} // namespace deltapatch

#endif
