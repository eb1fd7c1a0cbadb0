#include "app/model/SerialQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/foundation/NativeError.h"
#include "core/foundation/Records.h"
#include "core/foundation/DecodingError.h"
#include "core/online/AccountRecords.h"
#include "core/online/OnlineMessages.h"
#include "core/online/SecretItem.h"
#include "core/online/Transport.h"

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
    int delivering = 0; // results posted to the UI thread and not yet handed over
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
    // A result on its way to the UI thread still counts: its continuation may
    // start more work, and whoever waits for the queue waits for that too.
    return m_state->running || m_state->delivering > 0 || !m_state->jobs.empty();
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
                if (state->deliverer) {
                    ++state->delivering;
                    QCoreApplication::postEvent(state->deliverer,
                        new ResultEvent([state, deliver = std::move(deliver)]() mutable {
                            // Counted off before the continuation runs, so one that
                            // posts again is seen as busy through its own job.
                            {
                                std::lock_guard lock(state->mutex);
                                --state->delivering;
                            }
                            deliver();
                        }));
                }
            }
        }).detach();
    }
    m_state->wake.notify_all();
}

namespace {

// What went wrong, by the platform's error number, in the user's words.
QString reason(int number)
{
    switch (number) {
    case ENOENT:
        return QStringLiteral("文件或文件夹不存在");
    case ENOTDIR:
        return QStringLiteral("路径中有一项不是文件夹");
    case EISDIR:
        return QStringLiteral("这是一个文件夹");
    case EACCES:
    case EPERM:
        return QStringLiteral("没有访问权限");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("磁盘空间不足");
    case EROFS:
        return QStringLiteral("磁盘为只读");
    case EEXIST:
    case ENOTEMPTY:
        return QStringLiteral("已有同名项目");
    case ELOOP:
        return QStringLiteral("路径含有链接");
    case ENAMETOOLONG:
        return QStringLiteral("路径过长");
    case EFBIG:
        return QStringLiteral("文件过大");
    case EIO:
        return QStringLiteral("磁盘读写出错");
    default:
        return QStringLiteral("系统错误 %1").arg(number);
    }
}

// "文件操作未完成：<path>（<reason>）", naming every path the platform named.
QString fileFailure(const QStringList& paths, int number)
{
    QString text = QStringLiteral("文件操作未完成");
    if (!paths.isEmpty()) {
        text += QStringLiteral("：") + paths.join(QStringLiteral(" → "));
    }
    return text + QStringLiteral("（") + reason(number) + QStringLiteral("）");
}

} // namespace

QString errorText(const std::exception_ptr& error)
{
    // The model's edge: whatever a component raised, the user reads a Chinese
    // sentence. Library texts (JSON parser, standard library) never pass.
    try {
        std::rethrow_exception(error);
    } catch (const NativeError& e) {
        return QString::fromStdString(e.message());
    } catch (const TransportError& e) {
        return QString::fromUtf8(e.what()); // a Chinese sentence, then libcurl's detail
    } catch (const AccountFailure& e) {
        return QString::fromStdString(e.text()); // the service's own Chinese sentence
    } catch (const SecretStoreError& e) {
        return QString::fromUtf8(messages::kKeychainUnavailable) + QStringLiteral("（") + QString::fromUtf8(e.what())
            + QStringLiteral("）");
    } catch (const DecodingError&) {
        return QString::fromUtf8(messages::kInvalidReply);
    } catch (const std::filesystem::filesystem_error& e) {
        QStringList paths;
        for (const auto* path : { &e.path1(), &e.path2() }) {
            if (!path->empty())
                paths << QString::fromStdString(path->string());
        }
        return fileFailure(paths, e.code().value());
    } catch (const std::system_error& e) {
        if (e.code().category() == std::generic_category() || e.code().category() == std::system_category()) {
            // throwErrno's text is "<what>: <platform wording>"; <what> names the path.
            std::string what = e.what();
            const std::string tail = ": " + e.code().message();
            if (what.ends_with(tail))
                what.erase(what.size() - tail.size());
            return fileFailure(what.empty() ? QStringList {} : QStringList { QString::fromStdString(what) },
                e.code().value());
        }
        return QStringLiteral("系统操作未完成，请重试");
    } catch (const Json::exception&) {
        return QStringLiteral("记录格式无效，无法读取");
    } catch (const std::bad_alloc&) {
        return QStringLiteral("内存不足，请关闭其他程序后重试");
    } catch (...) {
        return QStringLiteral("操作未完成，请重试");
    }
}

} // namespace corvantile
