#pragma once

#include <QObject>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace corvantile {

// One worker thread that runs blocking jobs (network, secret store, large
// scans) one after another, and hands each result back to the UI thread.
//
// The services behind a queue are not safe for concurrent callers; giving each
// its own queue serialises them without a lock. The thread is detached: quitting
// never waits for a job, and a job keeps alive what it captured.
class SerialQueue {
public:
    explicit SerialQueue(QObject* receiver);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Runs `work` on the worker; then calls `done` on the receiver's (UI)
    // thread with the value, or with the exception `work` raised. `done` is
    // dropped when the receiver is gone by then.
    template <class Work, class Done>
    void post(Work work, Done done)
    {
        using Value = std::invoke_result_t<Work>;
        if constexpr (std::is_void_v<Value>) {
            enqueue([work = std::move(work)]() mutable -> std::function<void(Done&)> {
                try {
                    work();
                    return [](Done& d) { d(std::exception_ptr {}); };
                } catch (...) {
                    return [e = std::current_exception()](Done& d) { d(e); };
                }
            }, std::move(done));
        } else {
            enqueue([work = std::move(work)]() mutable -> std::function<void(Done&)> {
                try {
                    auto value = std::make_shared<Value>(work());
                    return [value](Done& d) { d(std::exception_ptr {}, std::move(*value)); };
                } catch (...) {
                    return [e = std::current_exception()](Done& d) { d(e, Value {}); };
                }
            }, std::move(done));
        }
    }

    // True while a job is queued or running.
    bool busy() const;

private:
    struct State;

    template <class Job, class Done>
    void enqueue(Job job, Done done)
    {
        auto shared = std::make_shared<Done>(std::move(done));
        push([job = std::move(job), shared]() mutable {
            auto deliver = job();
            return std::function<void()>([deliver = std::move(deliver), shared]() mutable { deliver(*shared); });
        });
    }
    void push(std::function<std::function<void()>()> job);

    std::shared_ptr<State> m_state;
};

// The text a user sees for a raised error: the system's own sentence; for a
// network failure its Chinese sentence with libcurl's detail after it; for a
// file system failure a Chinese sentence with the paths; never the text of a
// library exception.
QString errorText(const std::exception_ptr& error);

} // namespace corvantile
