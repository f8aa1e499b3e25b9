// Waiting for the device monitor without polling: the monitor's status reports (from its notification thread) wake
// the waiting command line, which then looks at the monitor's state again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// A status report of the device monitor (a StatusCallback): wakes every wait below.
void NoteMonitorEvent(std::int32_t code, const char* text, std::int32_t length, void* context);

// Waits until settled() is true or the deadline has passed; settled() is asked at once and again after each status
// report. Returns its last answer.
bool WaitForMonitor(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& settled);
