/*
 * Wraps one libsecret generic-password item, addressed by its service and account attributes. Each
 * synchronous call runs under a Deadline, whose watcher thread cancels it after two minutes. Every
 * GError passes through raise(), which frees it and throws SecretStoreError, flagged unavailable
 * for I/O, D-Bus and locked-collection errors. add() holds a per-user file lock across its read
 * and store, so two adds by this user cannot both find the item missing.
 */
#include "core/online/SecretItem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <libsecret/secret.h>

namespace corvantile {

namespace {

constexpr auto kPromptPatience = std::chrono::minutes(2);

// Generic passwords: only the two attributes identify the item, whatever schema
// name another program stored it with.
const SecretSchema* schema()
{
    // SECRET_SCHEMA_DONT_MATCH_NAME makes look-ups ignore the schema name; the entry with a null
    // name ends the attribute list.
    static const SecretSchema generic = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &generic;
}

// Cancels the libsecret call when it waits too long (an unlock prompt nobody
// answers); the destructor ends the watch as soon as the call returns.
class Deadline {
public:
    Deadline() : m_cancellable(g_cancellable_new())
    {
        // The watcher waits for the finished flag. If it is still false after two minutes, the
        // call is cancelled; a cancelled call fails in the G_IO_ERROR domain, which raise()
        // reports as unavailable.
        m_watch = std::thread([this] {
            std::unique_lock lock(m_mutex);
            if (!m_done.wait_for(lock, kPromptPatience, [this] { return m_finished; })) {
                g_cancellable_cancel(m_cancellable);
            }
        });
    }
    ~Deadline()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_watch.join();
        g_object_unref(m_cancellable);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return m_cancellable; }

private:
    GCancellable* m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_watch;
};

// The one place a GError becomes an exception.
[[noreturn]] void raise(GError* error)
{
    // The text is copied before g_error_free releases the message.
    const std::string text = error->message ? error->message : "secret service error";
    const bool unavailable = error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR ||
                             g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
    g_error_free(error);
    throw SecretStoreError(text, unavailable);
}

// Serialises look-up-then-create across this user's processes (and threads:
// each lock opens the file anew, and flock locks belong to the open file).
class AddLock {
public:
    AddLock()
    {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // An unset or relative XDG_RUNTIME_DIR falls back to a file in /tmp named with the user
        // id.
        const std::string path = runtime && runtime[0] == '/'
            ? std::string(runtime) + "/corvantile-secret-items.lock"
            : "/tmp/corvantile-secret-items-" + std::to_string(::getuid()) + ".lock";
        // O_NOFOLLOW refuses a symbolic link at the path. The fstat checks then reject anything
        // but a regular file owned by this user.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat st {};
        // Another user's file in /tmp must not decide over this user's items.
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
            release();
            throw SecretStoreError("cannot lock " + path, false);
        }
        int result = 0;
        // flock is retried when a signal interrupts it; any other failure closes the file and
        // throws, flagged not unavailable.
        while ((result = ::flock(m_fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (result != 0) {
            release();
            throw SecretStoreError("cannot lock " + path, false);
        }
    }
    ~AddLock() { release(); }
    AddLock(const AddLock&) = delete;
    AddLock& operator=(const AddLock&) = delete;

private:
    // Closing this only descriptor drops the flock, so the lock lasts as long as the object.
    void release() noexcept
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    int m_fd = -1;
};

} // namespace

SecretStoreError::SecretStoreError(const std::string& text, bool unavailable)
    : std::runtime_error(text), m_unavailable(unavailable)
{
}

SecretItem::SecretItem(std::string service, std::string account)
    : m_service(std::move(service)), m_account(std::move(account))
{
}

std::optional<Bytes> SecretItem::read() const
{
    Deadline deadline;
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), deadline.cancellable(), &error, "service",
                                                            m_service.c_str(), "account", m_account.c_str(), nullptr);
    // On error, any value returned is released before raising. No error and no value means the
    // item does not exist.
    if (error) {
        if (value) {
            secret_value_unref(value);
        }
        raise(error);
    }
    if (!value) {
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    Bytes bytes(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    return bytes;
}

void SecretItem::store(const Bytes& data) const
{
    Deadline deadline;
    GError* error = nullptr;
    // With the same attributes, libsecret replaces the data of an existing item rather than adding
    // a second one.
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/json");
    const std::string label = "Corvantile (" + m_service + ", " + m_account + ")";
    const gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                          deadline.cancellable(), &error, "service", m_service.c_str(), "account",
                                          m_account.c_str(), nullptr);
    secret_value_unref(value);
    if (error) {
        raise(error);
    }
    // A false result without a GError still counts as a failure.
    if (!stored) {
        throw SecretStoreError("the secret service did not store the item", false);
    }
}

void SecretItem::add(const Bytes& data) const
{
    const AddLock lock;
    // The lock spans both the check and the store, so no other add by this user that takes the
    // same lock can slip in between them.
    if (read()) {
        throw SecretStoreError("the secret service already holds this item", false);
    }
    store(data);
}

bool SecretItem::remove() const
{
    Deadline deadline;
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service",
                                                        m_service.c_str(), "account", m_account.c_str(), nullptr);
    if (error) {
        raise(error);
    }
    // False when no item matched, which is not an error.
    return removed;
}

} // namespace corvantile
