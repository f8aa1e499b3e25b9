#include "app/UiQueue.h"

#include <QMetaObject>
#include <QObject>

namespace {

// Receives the wake-ups of one queue on the user-interface thread. A wake-up is a queued call of Wake by name:
// the call event is made and read inside Qt alone, and the tasks themselves pass through the queue's mutex.
class CUiWaker : public QObject
{
    Q_OBJECT

public:
    explicit CUiWaker(std::weak_ptr<CUiQueue> queue) : m_queue(std::move(queue)) {}

public slots:
    void Wake()
    {
        if (auto queue = m_queue.lock()) {
            queue->RunPending();
        }
    }

private:
    std::weak_ptr<CUiQueue> m_queue;
};

} // namespace

std::shared_ptr<CUiQueue> CUiQueue::Create()
{
    std::shared_ptr<CUiQueue> queue(new CUiQueue);
    queue->m_waker = new CUiWaker(queue);
    return queue;
}

CUiQueue::~CUiQueue()
{
    Close();
}

bool CUiQueue::Post(std::function<void()> task)
{
    std::unique_lock lock(m_lock);
    if (m_closed) {
        lock.unlock();
        task = nullptr; // destroyed outside the lock: its captures may notify someone
        return false;
    }
    m_tasks.push_back(std::move(task));
    if (!m_wakePending) {
        m_wakePending = true;
        // Posted under the lock, so Close() cannot delete the waker in between.
        QMetaObject::invokeMethod(m_waker, "Wake", Qt::QueuedConnection);
    }
    return true;
}

void CUiQueue::Close()
{
    std::deque<std::function<void()>> dropped;
    QObject* waker = nullptr;
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        dropped.swap(m_tasks);
        waker = std::exchange(m_waker, nullptr);
    }
    delete waker; // removes its pending wake-up call too
    dropped.clear();
}

bool CUiQueue::IsClosed() const
{
    std::lock_guard lock(m_lock);
    return m_closed;
}

size_t CUiQueue::PendingCount() const
{
    std::lock_guard lock(m_lock);
    return m_tasks.size();
}

void CUiQueue::RunPending()
{
    // Tasks leave the shared queue one at a time, never as a batch held here: a task may run a nested event loop
    // (every message box does), and the wake-ups handled inside it must find the older tasks still at the front,
    // ahead of anything posted while the loop runs. The count taken now bounds this call, so a task that posts
    // again runs on a later wake-up instead of keeping this one busy.
    size_t count = 0;
    {
        std::lock_guard lock(m_lock);
        m_wakePending = false;
        count = m_tasks.size();
    }
    for (; count > 0; --count) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_lock);
            if (m_tasks.empty()) {
                break; // a close dropped them, or a nested loop ran them
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
            if (!m_tasks.empty() && !m_wakePending) {
                // Should this task spin a nested loop, the rest runs there, still in order.
                m_wakePending = true;
                QMetaObject::invokeMethod(m_waker, "Wake", Qt::QueuedConnection);
            }
        }
        task();
    }
}

#include "UiQueue.moc"
