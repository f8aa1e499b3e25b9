// A main panel for the refresh tests: tasks posted to it run on the test's own thread (the "user-interface
// thread") when the test pumps them, and every fill records the configuration it showed.
#pragma once

#include "net/InfoRefresh.h"
#include "package/SavePackage.h"
#include "json/CJson.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CFakePanel : public IInfoPanel
{
public:
    struct Fill
    {
        QString message, contact, thanks, urlThanks, urlMore, urlRaiders;
        CJson* package = nullptr;
        bool onUiThread = false;
    };

    explicit CFakePanel(CPackageHolder* host) : m_host(host), m_uiThread(std::this_thread::get_id()) {}

    bool IsInitDone() const override
    {
        m_readinessAsked.fetch_add(1);
        return m_initDone.load();
    }
    void SetInitDone() { m_initDone.store(true); }
    // How often the refresh asked IsInitDone.
    int ReadinessAsked() const { return m_readinessAsked.load(); }

    void PostToUi(std::function<void()> task) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_posted;
        if (!m_closed)
            m_tasks.push_back(std::move(task));
    }

    void FillFromConfig(CJson* packageTable) override
    {
        Fill fill;
        fill.package = packageTable;
        fill.onUiThread = std::this_thread::get_id() == m_uiThread;
        fill.message = Value({"MESSAGE"});
        fill.contact = Value({"CONTACT"});
        fill.thanks = Value({"TANHKS"});
        fill.urlThanks = Value({"URL", "TANHKS"});
        fill.urlMore = Value({"URL", "MORE"});
        fill.urlRaiders = Value({"URL", "RAIDERS"});
        m_fills.push_back(fill);
    }

    // The panel closes: what is queued and what is posted later is dropped.
    void Close()
    {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closed = true;
            dropped.swap(m_tasks);
        }
    }

    // Runs the queued tasks on the calling thread; returns how many ran.
    int RunPending()
    {
        int ran = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_tasks.empty())
                    return ran;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
            ++ran;
        }
    }

    // Runs tasks until done() holds, then once more; false when the time ran out first.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            RunPending();
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        RunPending();
        return true;
    }

    int Posted() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_posted;
    }

    const std::vector<Fill>& Fills() const { return m_fills; }

private:
    QString Value(std::initializer_list<const char*> path) const
    {
        const CJson* node = m_host->m_pConfig ? m_host->m_pConfig->FindChild(QStringLiteral("GAME")) : nullptr;
        for (const char* key : path)
            node = node ? node->FindChild(QLatin1String(key)) : nullptr;
        return node ? node->GetValue() : QStringLiteral("<missing>");
    }

    CPackageHolder* m_host;
    std::thread::id m_uiThread;
    std::atomic<bool> m_initDone{false};
    mutable std::atomic<int> m_readinessAsked{0};
    mutable std::mutex m_lock;
    std::deque<std::function<void()>> m_tasks; // guarded by m_lock
    bool m_closed = false;                     // guarded by m_lock
    int m_posted = 0;                          // guarded by m_lock
    std::vector<Fill> m_fills;                 // user-interface thread only
};
