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
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_lock);
        m_wakePending = false;
        batch.swap(m_tasks);
    }
    while (!batch.empty()) {
        std::function<void()> task = std::move(batch.front());
        batch.pop_front();
        if (IsClosed()) {
            continue; // a task of this batch closed the receiver: drop the rest
        }
        task();
    }
}

#include "UiQueue.moc"
