#ifndef DELTAPATCH_DISASSEMBLER_ELF_32_X86_H
#define DELTAPATCH_DISASSEMBLER_ELF_32_X86_H

#include "disassembler_elf_x86.h"

namespace deltapatch {

// 32-bit x86 ELF files, whose relative relocations become absolute
// references; a table of only those is rebuilt when the file is assembled.
class DisassemblerElf32X86 : public DisassemblerElfX86<DisassemblerElf32, EXE_ELF_32_X86, 3>
{
public:
    using DisassemblerElfX86::DisassemblerElfX86;

    uint32_t RelocationType() const override { return 8; } // R_386_RELATIVE
    bool ParseRelocationSection(const ElfSectionHeader& section, DisassembledProgram* program) override;
};

} // namespace deltapatch

#endif
