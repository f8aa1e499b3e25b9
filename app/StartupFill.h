// The start-up fill of the main panel, for builds without the info refresh: a thread waits until the panel has
// finished its initialisation and then has it filled from the configuration once, on the user-interface thread.
// It has the info refresh's interface (CInfoRefresh, net/InfoRefresh.h), so the host uses either.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class CPackageHolder;
class IInfoPanel;

class CStartupFill
{
public:
    explicit CStartupFill(CPackageHolder* host);
    ~CStartupFill();
    CStartupFill(const CStartupFill&) = delete;
    CStartupFill& operator=(const CStartupFill&) = delete;

    void SetPanel(std::shared_ptr<IInfoPanel> panel);
    void Start();
    // Ends the wait and returns when the thread no longer runs.
    void Stop();

private:
    void Run();

    CPackageHolder* m_host;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::shared_ptr<IInfoPanel> m_panel;
    bool m_stop = false;
    std::thread m_thread;
};
