#ifndef DELTAPATCH_DISASSEMBLER_ELF_32_ARM_H
#define DELTAPATCH_DISASSEMBLER_ELF_32_ARM_H

#include "armbranch.h"
#include "disassembler_elf.h"

namespace deltapatch {

class DisassemblerElf32ARM : public DisassemblerElf32
{
public:
    class TypedRVAARM : public TypedRVA
    {
    public:
        TypedRVAARM(uint8_t type, uint32_t rva) : TypedRVA(rva), m_Type(type) {}
        bool ComputeTarget(const uint8_t* operand) override;
        bool EmitInstruction(DisassembledProgram* program, uint32_t target_rva) override;
        uint16_t OpSize() const override;
        uint16_t armOp() const { return m_ArmOp; }

    private:
        uint8_t m_Type;
        uint16_t m_ArmOp = 0;
        const uint8_t* m_Operand = nullptr;
    };

    using DisassemblerElf32::DisassemblerElf32;

    ExecutableType kind() const override { return ELF_32_ARM; }
    uint16_t ElfMachine() const override { return 40; }
    uint32_t RelocationType() const override { return 23; } // R_ARM_RELATIVE
    bool ParseRelocationSection(const ElfSectionHeader& section, DisassembledProgram* program) override;
    bool ScanRel32InSection(const ElfSectionHeader& section) override;
};

} // namespace deltapatch

#endif
