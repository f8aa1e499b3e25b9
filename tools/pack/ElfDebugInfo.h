#pragma once

#include <cstddef>

// Whether a program image carries debugging information: an ELF file (32 or 64 bit, this machine's byte order)
// with a section named ".debug_info". Anything else, a damaged header or section table included, does not.
bool CarriesDebugInfo(const char* image, std::size_t size);
