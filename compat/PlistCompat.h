// What differs between the libplist generations the project builds with: 2.2 (Debian 12) and 2.3 or later
// (Debian 13 has 2.6). The build sets CORVANE_LIBPLIST_2_3 from the version pkg-config reports.
//   - plist_from_memory guesses among more formats (JSON, OpenStep) from 2.3 on, and the readers return an error
//     code;
//   - the buffers of plist_to_xml and plist_to_bin are freed with plist_mem_free from 2.3 on (2.2 has
//     plist_to_xml_free and plist_to_bin_free instead).
#pragma once

#include <plist/plist.h>

#include <cstdint>

#ifndef CORVANE_LIBPLIST_2_3
#error "CORVANE_LIBPLIST_2_3 comes from the build (cmake/CorvaneConfig.cmake)"
#endif

namespace corvane {

// Frees a buffer that plist_to_xml or plist_to_bin made (null is allowed).
inline void FreePlistBuffer(char* buffer)
{
    if (buffer == nullptr) {
        return;
    }
#if CORVANE_LIBPLIST_2_3
    plist_mem_free(buffer);
#else
    plist_to_xml_free(buffer); // the same free() as plist_to_bin_free
#endif
}

// Reads a property list in one of the two formats the device protocols use, XML or binary: the node read, or null.
// Anything else is refused on every version (plist_from_memory of libplist 2.3 and later also reads JSON and
// OpenStep, so that "xyz" would be a string).
inline plist_t PlistFromXmlOrBinary(const char* data, std::uint32_t size)
{
    if (data == nullptr || size == 0) {
        return nullptr;
    }
    plist_t node = nullptr;
#if CORVANE_LIBPLIST_2_3
    const plist_err_t error =
        plist_is_binary(data, size) ? plist_from_bin(data, size, &node) : plist_from_xml(data, size, &node);
    if (error != PLIST_ERR_SUCCESS && node != nullptr) {
        plist_free(node);
        node = nullptr;
    }
#else
    if (plist_is_binary(data, size)) {
        plist_from_bin(data, size, &node);
    } else {
        plist_from_xml(data, size, &node);
    }
#endif
    return node;
}

} // namespace corvane
