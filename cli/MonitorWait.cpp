#include "cli/MonitorWait.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex g_eventLock;
std::condition_variable g_event;
std::uint64_t g_events = 0; // reports so far

} // namespace

void NoteMonitorEvent(std::int32_t, const char*, std::int32_t, void*)
{
    {
        std::lock_guard lock(g_eventLock);
        ++g_events;
    }
    g_event.notify_all();
}

bool WaitForMonitor(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& settled)
{
    std::unique_lock lock(g_eventLock);
    for (;;) {
        // The count is read before the state: a report that comes while settled() runs is not missed.
        const std::uint64_t seen = g_events;
        lock.unlock();
        if (settled()) {
            return true;
        }
        lock.lock();
        // A report wakes the wait at once; the short slice lets settled() also see what no report announces (a
        // stop request from a signal handler, which may not touch this lock).
        const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        if (!g_event.wait_until(lock, slice, [seen] { return g_events != seen; }) && slice >= deadline) {
            lock.unlock();
            return settled();
        }
    }
}
