/*
 * Runs a one-shot thread that polls the panel and then posts a single fill to it. SetPanel and
 * Stop change the shared state under m_lock and wake the thread early; the destructor calls Stop,
 * so the thread has ended before the members go.
 */
#include "app/StartupFill.h"

#include "net/InfoRefresh.h"
#include "package/SavePackage.h"

#include <chrono>

CStartupFill::CStartupFill(CPackageHolder* host) : m_host(host) {}

CStartupFill::~CStartupFill()
{
    Stop();
}

void CStartupFill::SetPanel(std::shared_ptr<IInfoPanel> panel)
{
    std::lock_guard lock(m_lock);
    m_panel = std::move(panel);
    m_changed.notify_all();
}

void CStartupFill::Start()
{
    std::lock_guard lock(m_lock);
    if (!m_thread.joinable() && !m_stop) {
        m_thread = std::thread(&CStartupFill::Run, this);
    }
}

void CStartupFill::Stop()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
        m_changed.notify_all();
    }
    // Joined outside the lock, because Run must take m_lock again to see m_stop.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CStartupFill::Run()
{
    std::shared_ptr<IInfoPanel> panel;
    {
        // Every 10 ms: is there a panel, and has it finished its initialisation?
        std::unique_lock lock(m_lock);
        while (!m_stop && (m_panel == nullptr || !m_panel->IsInitDone())) {
            m_changed.wait_for(lock, std::chrono::milliseconds(10));
        }
        if (m_stop) {
            return;
        }
        panel = m_panel;
    }
    CPackageHolder* host = m_host;
    // A fill still queued does not keep the panel alive, and does nothing once the panel is gone.
    std::weak_ptr<IInfoPanel> weak = panel;
    panel->PostToUi([weak, host] {
        if (auto target = weak.lock()) {
            target->FillFromConfig(host->m_pPackage);
        }
    });
}
