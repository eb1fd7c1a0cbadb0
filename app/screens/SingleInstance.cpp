#include "app/screens/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvantile {

namespace {

const QByteArray kRaise = QByteArrayLiteral("raise\n");
// How long a later start waits for the lock holder to begin listening: the
// holder builds its model and window before it does.
constexpr int kAnswerWaitMs = 15000;

// A folder of this user that no one else may enter, not reached through a link.
bool privateFolder(const QByteArray& path)
{
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()
        && (info.st_mode & 077) == 0;
}

// "instance" in the data folder, made (with the data folder) for this user
// alone: where the guard lives when no shared place can be trusted.
QString dataFolderGuard(const std::filesystem::path& dataFolder)
{
    std::error_code error;
    std::filesystem::create_directories(dataFolder, error);
    const QString folder = QString::fromStdString((dataFolder / "instance").string());
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        return QString();
    }
    return privateFolder(path) ? folder : QString();
}

QString privateFolderPath()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/') && privateFolder(runtime)) {
        return QString::fromLocal8Bit(runtime);
    }
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("corvantile-%1").arg(::getuid()));
    const QByteArray path = QFile::encodeName(folder);
    // Created with no access for anyone else; one that already exists is used
    // only when it passes the same checks, since anyone may create names in
    // the shared temporary folder.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        return QString();
    }
    return privateFolder(path) ? folder : QString();
}

// The user the process at the other end of a local socket ran as when it connected or listened.
bool sameUser(const QLocalSocket& socket)
{
    struct ucred peer {};
    socklen_t size = sizeof peer;
    const auto fd = static_cast<int>(socket.socketDescriptor());
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer
        && peer.uid == ::getuid();
}

} // namespace

QString SingleInstance::socketFor(const std::filesystem::path& dataFolder)
{
    const QByteArray key = QCryptographicHash::hash(
        QByteArray::fromStdString(dataFolder.lexically_normal().string()), QCryptographicHash::Sha256)
                               .toHex()
                               .left(16);
    // A squatted temporary folder must not switch the guard off: two programs
    // on one data folder would each read and write it as their own.
    QString folder = privateFolderPath();
    if (folder.isEmpty()) {
        folder = dataFolderGuard(dataFolder);
    }
    if (folder.isEmpty()) {
        return QString();
    }
    return QDir(folder).filePath(QStringLiteral("corvantile-%1-%2.socket").arg(::getuid()).arg(QString::fromLatin1(key)));
}

SingleInstance::SingleInstance(QString socket, QObject* parent) : QObject(parent), m_socket(std::move(socket)) {}

SingleInstance::~SingleInstance()
{
    if (m_server) {
        m_server->close();
    }
    if (m_lock >= 0) {
        ::close(m_lock);
    }
}

bool SingleInstance::lock()
{
    if (m_lock >= 0) {
        return true;
    }
    const QByteArray path = QFile::encodeName(m_socket + QStringLiteral(".lock"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_lock = fd;
    return true;
}

SingleInstance::Answer SingleInstance::askRunning()
{
    QLocalSocket socket;
    socket.connectToServer(m_socket);
    if (!socket.waitForConnected(1000)) {
        return Answer::None;
    }
    if (!sameUser(socket)) {
        return Answer::Foreign;
    }
    socket.write(kRaise);
    socket.waitForBytesWritten(1000);
    // Wait for the answer, so the running window is raised before we go.
    socket.waitForReadyRead(2000);
    socket.disconnectFromServer();
    return Answer::Raised;
}

bool SingleInstance::raiseRunning()
{
    if (m_socket.isEmpty()) {
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    while (!lock()) {
        const Answer answer = askRunning();
        if (answer == Answer::Raised) {
            return true;
        }
        if (answer == Answer::Foreign) {
            // Whoever listens here is not this user's program: never trusted,
            // and never a reason not to start.
            return false;
        }
        // The holder is still starting: wait for it to listen, or for its
        // lock to end with it.
        if (waited.elapsed() > kAnswerWaitMs) {
            return false;
        }
        QThread::msleep(100);
    }
    return false;
}

bool SingleInstance::listen(std::function<void()> raise)
{
    // Only the lock holder may take the socket's name: removing it is safe
    // then, since no other instance of this user can be serving it.
    if (m_socket.isEmpty() || !lock()) {
        return false;
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(m_socket);
    if (!m_server->listen(m_socket)) {
        return false;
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
