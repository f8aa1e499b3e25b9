// Collects the device monitor's status reports (they arrive on the notification thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct StatusReport
{
    std::int32_t code = 0;
    std::string text;
    bool operator==(const StatusReport& other) const { return code == other.code && text == other.text; }
};

class StatusLog
{
public:
    static void Callback(std::int32_t code, const char* text, std::int32_t length, void* context)
    {
        auto* log = static_cast<StatusLog*>(context);
        std::lock_guard guard(log->m_mutex);
        log->m_reports.push_back({code, std::string(text, static_cast<std::size_t>(length))});
        log->m_changed.notify_all();
    }

    std::vector<StatusReport> Reports()
    {
        std::lock_guard guard(m_mutex);
        return m_reports;
    }
    std::size_t Count()
    {
        std::lock_guard guard(m_mutex);
        return m_reports.size();
    }
    StatusReport Last()
    {
        std::lock_guard guard(m_mutex);
        return m_reports.empty() ? StatusReport{-99, "<none>"} : m_reports.back();
    }
    // Waits until more than `seen` reports are in and the last one equals expected (or the time runs out).
    bool WaitFor(const StatusReport& expected, std::size_t seen, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_reports.size() > seen && m_reports.back() == expected; });
    }
    // Waits until at least count reports are in.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_reports.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<StatusReport> m_reports;
};

inline std::ostream& operator<<(std::ostream& out, const StatusReport& report)
{
    return out << "{" << report.code << ", \"" << report.text << "\"}";
}
