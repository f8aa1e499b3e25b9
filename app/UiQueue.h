// Carries work from any thread to the user-interface thread, in the order it was posted, and drops it once the
// receiver has closed. The device monitor's status reports, the info refresh's fills and a running save
// operation's questions all reach the window this way.
//
// The hand-over goes through a mutex of our own and only the wake-up through Qt's event queue, so every task
// is published to the user-interface thread under that mutex.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

class CUiQueue : public std::enable_shared_from_this<CUiQueue>
{
public:
    // Create on the user-interface thread; tasks run on the thread that created it.
    static std::shared_ptr<CUiQueue> Create();
    ~CUiQueue();
    CUiQueue(const CUiQueue&) = delete;
    CUiQueue& operator=(const CUiQueue&) = delete;

    // Queues task to run on the user-interface thread after the tasks posted before it. Any thread. Returns
    // false, and destroys task at once, when the queue is closed. A task still queued when the queue closes is
    // destroyed without running (so a task can notify a waiting thread from its captures' destructors).
    bool Post(std::function<void()> task);
    // Drops every queued task and refuses later ones. User-interface thread. A task that is running finishes.
    void Close();
    bool IsClosed() const;
    // The number of tasks waiting to run.
    size_t PendingCount() const;
    // Runs the tasks queued now (the wake-up event does this; tests may call it directly). User-interface thread.
    void RunPending();

private:
    CUiQueue() = default;

    mutable std::mutex m_lock;
    std::deque<std::function<void()>> m_tasks;
    QObject* m_waker = nullptr; // lives on the user-interface thread; null once closed
    bool m_closed = false;
    bool m_wakePending = false;
};
