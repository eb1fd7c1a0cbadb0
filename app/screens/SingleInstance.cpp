#include "app/screens/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace corvantile {

namespace {
const QByteArray kRaise = QByteArrayLiteral("raise\n");
}

QString SingleInstance::socketFor(const std::filesystem::path& dataFolder)
{
    const QByteArray key = QCryptographicHash::hash(
        QByteArray::fromStdString(dataFolder.lexically_normal().string()), QCryptographicHash::Sha256)
                               .toHex()
                               .left(16);
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QDir(folder).exists()) {
        folder = QDir::tempPath();
    }
    return QDir(folder).filePath(QStringLiteral("corvantile-%1-%2.socket").arg(getuid()).arg(QString::fromLatin1(key)));
}

SingleInstance::SingleInstance(QString socket, QObject* parent) : QObject(parent), m_socket(std::move(socket)) {}

bool SingleInstance::raiseRunning()
{
    QLocalSocket socket;
    socket.connectToServer(m_socket);
    if (!socket.waitForConnected(1000)) {
        return false;
    }
    socket.write(kRaise);
    socket.waitForBytesWritten(1000);
    // Wait for the answer, so the running window is raised before we go.
    socket.waitForReadyRead(2000);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen(std::function<void()> raise)
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socket)) {
        // Nobody answered on it (raiseRunning came first), so it is a leftover.
        QLocalServer::removeServer(m_socket);
        if (!m_server->listen(m_socket)) {
            return false;
        }
    }
    connect(m_server, &QLocalServer::newConnection, this, [this, raise] {
        while (QLocalSocket* client = m_server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [client, raise] {
                if (client->readAll().contains('\n')) {
                    raise();
                    client->write("ok\n");
                    client->flush();
                }
            });
        }
    });
    return true;
}

} // namespace corvantile
