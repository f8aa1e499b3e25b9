/*
 * Searches an ELF image in memory for a section with one exact name. The entry point checks the
 * magic bytes and the byte order, then picks the 32-bit or 64-bit header layout, and one template
 * does the walk for both. Offsets and counts taken from the image are checked against its size
 * before they are used.
 */
#include "tools/pack/ElfDebugInfo.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// Reads a T at `offset` when it lies wholly inside the image.
template <typename T>
bool ReadAt(const char* image, std::size_t size, std::uint64_t offset, T& value)
{
    // Subtracting after the first test cannot underflow, whereas offset + sizeof(T) could wrap for
    // a huge offset and pass.
    if (offset > size || size - offset < sizeof(T)) {
        return false;
    }
    // Copying works at any alignment; a cast pointer would need the offset to suit T.
    std::memcpy(&value, image + offset, sizeof(T));
    return true;
}

// Walks the section headers of one ELF class and looks each name up in the section-name table.
template <typename Ehdr, typename Shdr>
bool HasSection(const char* image, std::size_t size, std::string_view wanted)
{
    Ehdr header;
    if (!ReadAt(image, size, 0, header) || header.e_shentsize != sizeof(Shdr) || header.e_shoff == 0) {
        return false;
    }
    std::uint64_t count = header.e_shnum;
    std::uint64_t namesIndex = header.e_shstrndx;
    Shdr first;
    if (!ReadAt(image, size, header.e_shoff, first)) {
        return false;
    }
    // Many sections: the real count and name-table index sit in the first section header.
    if (count == 0) {
        count = first.sh_size;
    }
    if (namesIndex == SHN_XINDEX) {
        namesIndex = first.sh_link;
    }
    // The first header was read at e_shoff, so the subtraction stays positive. Dividing avoids an
    // overflow in count * sizeof(Shdr): 256 bytes after e_shoff hold at most four 64-byte headers.
    if (count == 0 || namesIndex >= count || count > (size - header.e_shoff) / sizeof(Shdr)) {
        return false;
    }
    Shdr names;
    // A SHT_NOBITS section takes no space in the file, so its offset leads to no names.
    if (!ReadAt(image, size, header.e_shoff + namesIndex * sizeof(Shdr), names) || names.sh_type == SHT_NOBITS ||
        names.sh_offset > size || names.sh_size > size - names.sh_offset) {
        return false;
    }
    const std::string_view table(image + names.sh_offset, names.sh_size);
    for (std::uint64_t i = 0; i < count; ++i) {
        Shdr section;
        // A section whose name offset lies outside the table is skipped, and the rest are still
        // searched.
        if (!ReadAt(image, size, header.e_shoff + i * sizeof(Shdr), section) || section.sh_name >= table.size()) {
            continue;
        }
        const std::string_view rest = table.substr(section.sh_name);
        // The name ends at its null byte, or at the end of the table when there is none.
        if (rest.substr(0, rest.find('\0')) == wanted) {
            return true;
        }
    }
    return false;
}

} // namespace

bool CarriesDebugInfo(const char* image, std::size_t size)
{
    // EI_NIDENT bytes also cover the byte-order and class bytes read below.
    if (size < EI_NIDENT || std::memcmp(image, ELFMAG, SELFMAG) != 0) {
        return false;
    }
    const unsigned char byteOrder = static_cast<unsigned char>(image[EI_DATA]);
    const unsigned char ownOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    // The header fields are read without byte swapping, so the other byte order would give wrong
    // offsets.
    if (byteOrder != ownOrder) {
        return false;
    }
    constexpr std::string_view kDebugInfo = ".debug_info";
    switch (static_cast<unsigned char>(image[EI_CLASS])) {
    case ELFCLASS64:
        return HasSection<Elf64_Ehdr, Elf64_Shdr>(image, size, kDebugInfo);
    case ELFCLASS32:
        return HasSection<Elf32_Ehdr, Elf32_Shdr>(image, size, kDebugInfo);
    default:
        return false;
    }
}
