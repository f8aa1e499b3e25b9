// The start-up refresh: once per run, a background thread fills the main panel from the configuration, asks the
// maker's info service for current texts and links, and when it answers, replaces up to six configuration values
// and fills the panel again.
//
// Threads. The thread never touches a widget or the configuration while the user-interface thread may use them:
// the fills, and the replacements with the second fill, are handed to the user-interface thread through the
// panel's PostToUi as one queued call each. A panel that has closed drops what is posted to it.
#pragma once

#include <functional>
#include <memory>

class CJson;
class CPackageHolder;

// What the refresh needs of the main panel. The window implements it; tests use a fake.
class IInfoPanel
{
public:
    virtual ~IInfoPanel() = default;

    // True once the panel has finished its initialisation; callable from any thread.
    virtual bool IsInitDone() const = 0;
    // Runs task on the user-interface thread, after the tasks posted before it; dropped once the panel has closed.
    // Callable from any thread, also after the panel closed.
    virtual void PostToUi(std::function<void()> task) = 0;
    // Fills the panel's texts, links and icon from the host's configuration and package table. User-interface
    // thread only.
    virtual void FillFromConfig(CJson* packageTable) = 0;
};

// Owns the refresh thread of one run.
class CInfoRefresh
{
public:
    // host outlives this object; its configuration is only changed on the user-interface thread.
    explicit CInfoRefresh(CPackageHolder* host);
    // Stops the thread (see Stop).
    ~CInfoRefresh();
    CInfoRefresh(const CInfoRefresh&) = delete;
    CInfoRefresh& operator=(const CInfoRefresh&) = delete;

    // The panel the thread waits for; may be set before or after Start, from any thread.
    void SetPanel(std::shared_ptr<IInfoPanel> panel);
    // Starts the thread (once; later calls do nothing).
    void Start();
    // Ends the thread without waiting for a slow exchange to finish on its own: a running exchange is abandoned
    // at once. Returns when the thread no longer runs.
    void Stop();
};
