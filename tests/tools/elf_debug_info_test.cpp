// The packer's question to a program image: does it carry debugging information?
#include "tests/support/TinyElf.h"
#include "tools/pack/ElfDebugInfo.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using testsupport::TinyElf32;
using testsupport::TinyElf64;

bool Carries(const std::string& image)
{
    return CarriesDebugInfo(image.data(), image.size());
}

// Overwrites a field of the 64-bit header in place.
template <typename T>
std::string WithHeaderField(std::string image, std::size_t offset, T value)
{
    // T is spelled out where the field is set, because it decides how many bytes change. A plain
    // int for the two-byte e_shnum would write four bytes and overwrite e_shstrndx as well.
    std::memcpy(image.data() + offset, &value, sizeof(T));
    return image;
}

// The near misses pin an exact name match: ".debug_info_extra" begins with the wanted name and
// ".zdebug_info" differs from it by one letter, yet both must count as no debugging information.
TEST(ElfDebugInfoTest, ADebugInfoSectionCountsAndNothingElseDoes)
{
    const struct
    {
        const char* what;
        std::string image;
        bool carries;
    } cases[] = {
        {"64-bit with .debug_info", TinyElf64({".text", ".debug_info", ".symtab"}), true},
        {"32-bit with .debug_info", TinyElf32({".debug_info"}), true},
        {"stripped: code and symbols only", TinyElf64({".interp", ".text", ".data"}), false},
        {"stripped with a debug link", TinyElf64({".text", ".gnu_debuglink"}), false},
        {"other debug sections only", TinyElf64({".debug_line", ".debug_info_extra", ".zdebug_info"}), false},
        {"32-bit stripped", TinyElf32({".text"}), false},
        {"not an ELF file", std::string("#!/bin/sh\necho hello\n"), false},
        {"empty", std::string(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Carries(c.image), c.carries) << c.what;
    }
}

// A damaged header or section table is read as no debugging information, never beyond the image.
TEST(ElfDebugInfoTest, DamagedImagesAreReadWithinTheirBounds)
{
    const std::string good = TinyElf64({".text", ".debug_info"});
    // The cases below all expect false, so they prove something only if the undamaged image gives
    // true.
    ASSERT_TRUE(Carries(good));
    const Elf64_Ehdr* header = reinterpret_cast<const Elf64_Ehdr*>(good.data());
    const std::uint64_t tableStart = header->e_shoff;
    const std::uint16_t nameIndex = header->e_shstrndx;
    // Offsets count from the start of the image, so WithHeaderField can reach a section header
    // too. This image has four of them (null, .text, .debug_info, name table), so nameIndex is 3
    // and the name table's header starts 3 * 64 = 192 bytes after tableStart.
    const std::size_t nameSectionHeader = tableStart + nameIndex * sizeof(Elf64_Shdr);

    // Each case damages one thing in a copy of the good image. The section table comes last, so
    // cutting 10 bytes leaves the name table's header incomplete. An offset of UINT64_MAX - 8 plus
    // a 64-byte header would wrap to 55, which looks like a position inside the file, so a bounds
    // check that adds would accept it. Index 9 lies past the four sections, and 0x7fff headers of
    // 64 bytes would need about 2 MB.
    const struct
    {
        const char* what;
        std::string image;
    } cases[] = {
        {"cut inside the section table", good.substr(0, good.size() - 10)},
        {"cut inside the header", good.substr(0, sizeof(Elf64_Ehdr) - 1)},
        {"section table beyond the end",
         WithHeaderField<std::uint64_t>(good, offsetof(Elf64_Ehdr, e_shoff), good.size() + 64)},
        {"section table offset near the top of the range",
         WithHeaderField<std::uint64_t>(good, offsetof(Elf64_Ehdr, e_shoff), UINT64_MAX - 8)},
        {"more sections than the file holds",
         WithHeaderField<std::uint16_t>(good, offsetof(Elf64_Ehdr, e_shnum), 0x7fff)},
        {"name table index out of range", WithHeaderField<std::uint16_t>(good, offsetof(Elf64_Ehdr, e_shstrndx), 9)},
        {"wrong section header size",
         WithHeaderField<std::uint16_t>(good, offsetof(Elf64_Ehdr, e_shentsize), sizeof(Elf64_Shdr) + 8)},
        {"name table beyond the end",
         WithHeaderField<std::uint64_t>(good, nameSectionHeader + offsetof(Elf64_Shdr, sh_offset), good.size())},
        {"name table longer than the file",
         WithHeaderField<std::uint64_t>(good, nameSectionHeader + offsetof(Elf64_Shdr, sh_size), UINT64_MAX)},
        {"the other byte order",
         WithHeaderField<unsigned char>(
             good, EI_DATA, __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2MSB : ELFDATA2LSB)},
        {"unknown class", WithHeaderField<unsigned char>(good, EI_CLASS, 7)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Carries(c.image)) << c.what;
    }
}

} // namespace
