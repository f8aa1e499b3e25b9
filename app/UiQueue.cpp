#include "app/UiQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace {

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Receives the wake-up events of one queue on the user-interface thread.
class CUiWaker : public QObject
{
public:
    explicit CUiWaker(std::weak_ptr<CUiQueue> queue) : m_queue(std::move(queue)) {}

    bool event(QEvent* e) override
    {
        if (e->type() != kWakeEvent) {
            return QObject::event(e);
        }
        if (auto queue = m_queue.lock()) {
            queue->RunPending();
        }
        return true;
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
        QCoreApplication::postEvent(m_waker, new QEvent(kWakeEvent));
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
    delete waker; // removes its pending wake-up event too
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
