#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>

class QLocalServer;

namespace corvantile {

// One running program per user and data folder. The running instance is the
// one holding a lock on a file in a folder only this user can reach; it listens
// on a local socket in the same folder. A later start finds the lock taken,
// asks the holder, once it is confirmed to run as the same user, to bring its
// window forward, and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The socket for a data folder, in a private folder: $XDG_RUNTIME_DIR when
    // it is a folder of this user that nobody else may enter, else
    // "corvantile-<uid>" in the temporary folder, created 0700 and checked with
    // lstat (a link, another owner or wider permissions are refused), else
    // "instance" in the data folder, made 0700 and checked the same way. Empty
    // when none of them can be had; the program then runs without the guard.
    static QString socketFor(const std::filesystem::path& dataFolder);

    explicit SingleInstance(QString socket, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock, or, when another instance holds it, asks that instance
    // to show its window. True when another instance of this user answered
    // (the caller exits); false when this process is the running instance or
    // runs without the guard.
    bool raiseRunning();
    // Starts listening; `raise` runs on every later start. Only the lock
    // holder listens, and removes a leftover socket first. False when this
    // process does not hold the lock or the socket could not be made (the
    // program then runs without the guard).
    bool listen(std::function<void()> raise);

private:
    enum class Answer { Raised, None, Foreign };
    bool lock();
    Answer askRunning();

    QString m_socket;
    int m_lock = -1;
    QLocalServer* m_server = nullptr;
};

} // namespace corvantile
