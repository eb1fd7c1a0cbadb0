#include "app/model/SerialQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/foundation/NativeError.h"

namespace corvantile {

namespace {

// Carries a finished job's continuation to the receiver's thread.
class ResultEvent : public QEvent {
public:
    static QEvent::Type kind()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    explicit ResultEvent(std::function<void()> deliver) : QEvent(kind()), m_deliver(std::move(deliver)) {}
    void run() { m_deliver(); }

private:
    std::function<void()> m_deliver;
};

// A small QObject living on the receiver's thread that runs delivered
// continuations; the queue's state points at it under a lock, so a worker
// never posts to an object that is being destroyed.
class Deliverer : public QObject {
public:
    using QObject::QObject;
    bool event(QEvent* e) override
    {
        if (e->type() == ResultEvent::kind()) {
            static_cast<ResultEvent*>(e)->run();
            return true;
        }
        return QObject::event(e);
    }
};

} // namespace

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<std::function<void()>()>> jobs;
    bool running = false; // a job is being worked on
    bool closed = false;
    bool started = false;
    QObject* deliverer = nullptr; // guarded by mutex; null once the queue is gone
};

SerialQueue::SerialQueue(QObject* receiver) : m_state(std::make_shared<State>())
{
    m_state->deliverer = new Deliverer(receiver);
}

SerialQueue::~SerialQueue()
{
    std::lock_guard lock(m_state->mutex);
    m_state->closed = true;
    m_state->jobs.clear();
    m_state->deliverer = nullptr; // owned by the receiver, which deletes it
    m_state->wake.notify_all();
}

bool SerialQueue::busy() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->running || !m_state->jobs.empty();
}

void SerialQueue::push(std::function<std::function<void()>()> job)
{
    std::lock_guard lock(m_state->mutex);
    m_state->jobs.push_back(std::move(job));
    if (!m_state->started) {
        m_state->started = true;
        std::thread([state = m_state] {
            for (;;) {
                std::function<std::function<void()>()> next;
                {
                    std::unique_lock lock(state->mutex);
                    state->wake.wait(lock, [&] { return state->closed || !state->jobs.empty(); });
                    if (state->closed)
                        return;
                    next = std::move(state->jobs.front());
                    state->jobs.pop_front();
                    state->running = true;
                }
                auto deliver = next();
                std::lock_guard lock(state->mutex);
                state->running = false;
                if (state->deliverer)
                    QCoreApplication::postEvent(state->deliverer, new ResultEvent(std::move(deliver)));
            }
        }).detach();
    }
    m_state->wake.notify_all();
}

QString errorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const NativeError& e) {
        return QString::fromStdString(e.message());
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

} // namespace corvantile
