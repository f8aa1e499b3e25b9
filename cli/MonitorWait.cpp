#include "cli/MonitorWait.h"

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
        if (!g_event.wait_until(lock, deadline, [seen] { return g_events != seen; })) {
            lock.unlock();
            return settled();
        }
    }
}
