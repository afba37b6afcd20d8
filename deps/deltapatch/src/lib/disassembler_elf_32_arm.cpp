#include "disassembler_elf_32_arm.h"

#include <new>

#include "disassembledprogram.h"
#include "littleendian.h"

namespace deltapatch {

bool DisassemblerElf32ARM::TypedRVAARM::ComputeTarget(const uint8_t* operand)
{
    uint32_t value = 0;
    switch (m_Type) {
    case ARM_OFF8:
    case ARM_OFF11: value = ReadLe16(operand); break;
    case ARM_OFF24: value = ReadLe32(operand); break;
    case ARM_OFF25:
    case ARM_OFF21: value = (uint32_t(ReadLe16(operand)) << 16) | ReadLe16(operand + 2); break;
    default: return false;
    }
    m_Operand = operand;
    uint32_t target = 0;
    if (!DecodeArmBranch(m_Type, value, rva(), &m_ArmOp, &target))
        return false;
    set_relative_target(target);
    return true;
}

bool DisassemblerElf32ARM::TypedRVAARM::EmitInstruction(DisassembledProgram* program, uint32_t target_rva)
{
    return program->EmitRel32Arm(m_ArmOp, program->FindOrMakeRel32Label(target_rva), m_Operand, OpSize());
}

uint16_t DisassemblerElf32ARM::TypedRVAARM::OpSize() const
{
    switch (m_Type) {
    case ARM_OFF8:
    case ARM_OFF11: return 2;
    case ARM_OFF24:
    case ARM_OFF25:
    case ARM_OFF21: return 4;
    default: return 0xFFFF;
    }
}

bool DisassemblerElf32ARM::ParseRelocationSection(const ElfSectionHeader& section, DisassembledProgram* program)
{
    const RvaList& abs32 = abs32_locations();
    if (abs32.empty())
        return EmitRestOfSection(program, section, 0);
    const uint64_t entries = RelocationEntryCount(section);
    uint64_t i = 0;
    // Entries ahead of the first abs32 relocation stay as 8-byte runs.
    while (i < entries && ReadU32(section.offset + i * 8) != abs32[0]) {
        if (!EmitFileBytes(program, section.offset + i * 8, 8))
            return false;
        ++i;
    }
    if (abs32.size() > entries)
        return EmitRestOfSection(program, section, i * 8);
    uint64_t matched = 0;
    while (matched < abs32.size()) {
        const uint64_t entry = i + matched;
        if (entry >= entries)
            break;
        const uint64_t at = section.offset + entry * 8;
        if (ReadU32(at) != abs32[matched] || ReadU32(at + 4) != RelocationType())
            break;
        ++matched;
    }
    if (matched == abs32.size()) {
        if (!program->EmitElfArmRelocs())
            return false;
        return EmitRestOfSection(program, section, (i + matched) * 8);
    }
    // The mismatching entry and the matched ones before it are dropped; the
    // generator does the same, so the element round-trips only as its patch.
    return EmitRestOfSection(program, section, (i + matched + 1) * 8);
}

bool DisassemblerElf32ARM::ScanRel32InSection(const ElfSectionHeader& section)
{
    const uint8_t* const begin = OffsetToPointer(static_cast<size_t>(section.offset));
    const uint8_t* const end = begin + section.size;
    const uint8_t* p = begin;
    bool aligned = true;
    // A halfword is read only while two bytes remain.
    while (end - p >= 2) {
        const uint64_t left = static_cast<uint64_t>(end - p);
        const uint32_t h = ReadLe16(p);
        int type = -1;
        if (left >= 3) {
            if ((h & 0xF000) == 0xD000)
                type = ARM_OFF8;
            else if ((h & 0xF800) == 0xE000)
                type = ARM_OFF11;
        }
        if (type < 0) {
            if (left < 5) {
                p += 2;
                aligned = !aligned;
                continue;
            }
            const uint32_t second = ReadLe16(p + 2);
            const uint32_t w = (h << 16) | second;
            if ((w & 0xF8008000) == 0xF0008000) {
                type = (second & 0x5000) ? ARM_OFF25 : ARM_OFF21;
            } else if (aligned && (ReadLe32(p) & 0x0E000000) == 0x0A000000) {
                type = ARM_OFF24;
            } else {
                p += 2;
                aligned = !aligned;
                continue;
            }
        }
        const uint32_t rva = static_cast<uint32_t>(section.addr + uint64_t(p - begin));
        // Only a branch that is kept is made into a location.
        TypedRVAARM probe(static_cast<uint8_t>(type), rva);
        if (!probe.ComputeTarget(p))
            return false;
        if (IsInLoadableSegment(rva + probe.relative_target())) {
            TypedRVAARM* location = MakeLocation<TypedRVAARM>(static_cast<uint8_t>(type), rva);
            if (!location || !location->ComputeTarget(p) || !AddRel32Location(location))
                return false;
            p += probe.OpSize();
            aligned = true;
            continue;
        }
        p += 2;
        aligned = !aligned;
    }
    return true;
}

} // namespace deltapatch
