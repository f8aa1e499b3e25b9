#pragma once

// Small ELF images for tests of code that reads section tables: a header, the named sections (each holding its
// own name as contents) and the section-name table, laid out as a linker would, in this machine's byte order.
#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

template <typename Ehdr, typename Shdr>
std::string TinyElfOfClass(unsigned char elfClass, const std::vector<std::string>& sectionNames)
{
    // Section 0 is the null section; the named ones follow; the name table comes last.
    std::string names(1, '\0');
    std::vector<std::size_t> nameOffsets;
    for (const std::string& name : sectionNames) {
        nameOffsets.push_back(names.size());
        names += name + '\0';
    }
    const std::size_t tableNameOffset = names.size();
    names += std::string(".shstrtab") + '\0';

    std::string contents;
    std::vector<Shdr> sections(1, Shdr{});
    for (std::size_t i = 0; i < sectionNames.size(); ++i) {
        Shdr section{};
        section.sh_name = static_cast<decltype(section.sh_name)>(nameOffsets[i]);
        section.sh_type = SHT_PROGBITS;
        section.sh_offset = sizeof(Ehdr) + contents.size();
        section.sh_size = sectionNames[i].size();
        contents += sectionNames[i];
        sections.push_back(section);
    }
    Shdr table{};
    table.sh_name = static_cast<decltype(table.sh_name)>(tableNameOffset);
    table.sh_type = SHT_STRTAB;
    table.sh_offset = sizeof(Ehdr) + contents.size();
    table.sh_size = names.size();
    contents += names;
    sections.push_back(table);

    Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = elfClass;
    header.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = elfClass == ELFCLASS64 ? EM_X86_64 : EM_386;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Ehdr);
    header.e_shoff = sizeof(Ehdr) + contents.size();
    header.e_shentsize = sizeof(Shdr);
    header.e_shnum = static_cast<decltype(header.e_shnum)>(sections.size());
    header.e_shstrndx = static_cast<decltype(header.e_shstrndx)>(sections.size() - 1);

    std::string image(reinterpret_cast<const char*>(&header), sizeof(header));
    image += contents;
    image.append(reinterpret_cast<const char*>(sections.data()), sections.size() * sizeof(Shdr));
    return image;
}

inline std::string TinyElf64(const std::vector<std::string>& sectionNames)
{
    return TinyElfOfClass<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64, sectionNames);
}

inline std::string TinyElf32(const std::vector<std::string>& sectionNames)
{
    return TinyElfOfClass<Elf32_Ehdr, Elf32_Shdr>(ELFCLASS32, sectionNames);
}

} // namespace testsupport
