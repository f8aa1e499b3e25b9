// Counters of the libimobiledevice binding, for tests that check nothing is left alive.
#pragma once

#include <cstdint>

namespace imd {

// Property-list objects alive (interned strings are not counted).
std::int64_t LiveObjects();
// Service handles and AFC connections alive (each holds its connection to the device).
std::int64_t LiveServices();
// Device objects alive.
std::int64_t LiveDevices();

} // namespace imd
