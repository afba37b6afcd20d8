#include "armbranch.h"

namespace deltapatch {

namespace {

// x sign-extended from bit n.
uint32_t SignExtend(uint32_t x, unsigned n)
{
    const uint32_t sign = uint32_t(1) << n;
    x &= (sign << 1) - 1;
    return (x ^ sign) - sign;
}

uint32_t Bit(uint32_t v, unsigned n)
{
    return (v >> n) & 1;
}

} // namespace

bool DecodeArmBranch(uint8_t type, uint32_t v, uint32_t rva, uint16_t* armOp, uint32_t* relativeTarget)
{
    switch (type) {
    case ARM_OFF8:
        *relativeTarget = SignExtend((v & 0xFF) * 2, 8) + 4;
        *armOp = static_cast<uint16_t>((v >> 8) | 0x1000);
        return true;
    case ARM_OFF11:
        *relativeTarget = SignExtend((v & 0x7FF) * 2, 11) + 4;
        *armOp = static_cast<uint16_t>((v >> 11) | 0x2000);
        return true;
    case ARM_OFF24:
        *relativeTarget = SignExtend((v & 0xFFFFFF) * 4, 25) + 8;
        *armOp = static_cast<uint16_t>((v >> 24) | 0x3000);
        return true;
    case ARM_OFF25: {
        const uint32_t s = Bit(v, 26);
        const uint32_t j1 = Bit(v, 13);
        const uint32_t j2 = Bit(v, 11);
        const uint32_t i1 = (j1 ^ s) ^ 1;
        const uint32_t i2 = (j2 ^ s) ^ 1;
        const uint32_t imm10 = (v >> 16) & 0x3FF;
        const uint32_t imm11 = v & 0x7FF;
        // BLX lands on a word boundary, so its base depends on the alignment.
        uint32_t a = 4;
        if (Bit(v, 14) && !Bit(v, 12) && (rva & 3) != 0)
            a = 2;
        const uint32_t offset = (s << 24) | (i1 << 23) | (i2 << 22) | (imm10 << 12) | (imm11 << 1);
        *relativeTarget = SignExtend(offset, 24) + a;
        *armOp = static_cast<uint16_t>(0x4000 | (a << 8) | ((v >> 24) & 0xF8) | (Bit(v, 15) << 2) | (Bit(v, 14) << 1)
                                       | Bit(v, 12));
        return true;
    }
    case ARM_OFF21: {
        const uint32_t offset = (Bit(v, 26) << 20) | (Bit(v, 13) << 19) | (Bit(v, 11) << 18)
            | (((v >> 16) & 0x3F) << 12) | ((v & 0x7FF) << 1);
        *relativeTarget = SignExtend(offset, 20) + 4;
        *armOp = static_cast<uint16_t>(((v >> 22) & 15) | 0x5000);
        return true;
    }
    default: return false;
    }
}

bool EncodeArmBranch(uint8_t type, uint16_t armOp, uint32_t d, uint32_t* value)
{
    const uint32_t c = armOp;
    switch (type) {
    case ARM_OFF8: *value = (((d + 508) >> 1) & 0xFF) | ((c << 8) & 0xFFF00); return true;
    case ARM_OFF11: *value = (((d + 4092) >> 1) & 0x7FF) | ((c << 11) & 0x7FF800); return true;
    case ARM_OFF24: *value = (((d + 0x3FFFFF8) >> 2) & 0xFFFFFF) | (c << 24); return true;
    case ARM_OFF25: {
        const uint32_t e = d - ((c >> 8) & 15);
        const uint32_t j1 = (Bit(e, 23) ^ Bit(e, 24)) ^ 1;
        const uint32_t j2 = (Bit(e, 22) ^ Bit(e, 24)) ^ 1;
        *value = ((e >> 1) & 0x7FF) | ((c & 0xFFF8) << 24) | ((c << 13) & 0xC000) | ((c & 1) << 12)
            | ((e << 4) & 0x3FF0000) | ((e * 4) & 0x4000000) | (j1 << 13) | (j2 << 11);
        return true;
    }
    case ARM_OFF21: {
        const uint32_t u = d + 0x1FFFFC;
        *value = ((u << 6) & 0x4000000) | ((c & 15) << 22) | ((u >> 7) & 0x800) | ((u >> 6) & 0x2000)
            | ((u >> 1) & 0x7FF) | ((u << 4) & 0x3F0000) | 0xF0008000u;
        return true;
    }
    default: return false;
    }
}

} // namespace deltapatch
