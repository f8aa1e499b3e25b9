// Counters of the libimobiledevice binding, for tests that check nothing is left alive, and its call deadline.
#pragma once

#include <chrono>
#include <cstdint>

namespace imd {

// Property-list objects alive (interned strings are not counted).
std::int64_t LiveObjects();
// Service handles and AFC connections alive (each holds its connection to the device).
std::int64_t LiveServices();
// Device objects alive.
std::int64_t LiveDevices();

// Sets the deadline after which a call on a device connection is ended (0 or less: back to the default).
void SetCallDeadlineForTesting(std::chrono::milliseconds deadline);

// Sets the call deadline for one scope and puts the default back at its end.
class ScopedCallDeadline
{
public:
    explicit ScopedCallDeadline(std::chrono::milliseconds deadline) { SetCallDeadlineForTesting(deadline); }
    ~ScopedCallDeadline() { SetCallDeadlineForTesting(std::chrono::milliseconds(0)); }
    ScopedCallDeadline(const ScopedCallDeadline&) = delete;
    ScopedCallDeadline& operator=(const ScopedCallDeadline&) = delete;
};

} // namespace imd
