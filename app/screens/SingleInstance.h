#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>

class QLocalServer;

namespace corvantile {

// One running program per user and data folder: the first start listens on a
// local socket; a later start asks it to bring its window forward and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The socket for a data folder, in $XDG_RUNTIME_DIR (else the temporary folder).
    static QString socketFor(const std::filesystem::path& dataFolder);

    explicit SingleInstance(QString socket, QObject* parent = nullptr);

    // True when another instance answered and was asked to show its window.
    bool raiseRunning();
    // Starts listening; `raise` runs on every later start. False when the
    // socket could not be made (the program then runs without the guard).
    bool listen(std::function<void()> raise);

private:
    QString m_socket;
    QLocalServer* m_server = nullptr;
};

} // namespace corvantile
