// The single-instance guard with real processes: this program started again
// as a guarded instance ("--instance"), or as another user's process that
// squats on the guard's names ("--squatter").
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/screens/SingleInstance.h"
#include "tests/support/TempDir.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUser = 65534;

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// A guarded start: the program's own order of steps, with the time its model
// and window take between asking and listening.
int instance(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    SingleInstance guard(SingleInstance::socketFor(argv[2]));
    if (guard.raiseRunning()) {
        say("raised");
        return 0;
    }
    QThread::msleep(500);
    say(guard.listen([] { say("asked"); }) ? "listening" : "unguarded");
    QTimer::singleShot(3000, &application, &QCoreApplication::quit);
    return application.exec();
}

// Another user's process: holds the lock, listens on the socket's name and
// answers every connection as the running program would.
int squatter(char** argv)
{
    // A client that hangs up unanswered must not end the squatter.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string socketPath = argv[2];
    const int lock = ::open((socketPath + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        return 2;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ::unlink(socketPath.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 3;
    ::chmod(socketPath.c_str(), 0777);
    // The credentials a peer sees are those in force at listen().
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0 || ::listen(fd, 8) != 0)
        return 4;
    say("ready");
    for (;;) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client >= 0) {
            char buffer[16];
            (void)::read(client, buffer, sizeof buffer);
            (void)::write(client, "ok\n", 3);
            ::close(client);
        }
    }
}

std::unique_ptr<QProcess> start(const QStringList& arguments, const QProcessEnvironment& environment)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->start(QCoreApplication::applicationFilePath(), arguments);
    return process;
}

QString finish(QProcess& process)
{
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

private slots:
    void twoStartsAtOnceLeaveOneRunning();
    void sharedTemporaryFolderIsNeverTrusted_data();
    void sharedTemporaryFolderIsNeverTrusted();
    void anotherUsersListenerIsNotAsked();
};

void SingleInstanceTest::twoStartsAtOnceLeaveOneRunning()
{
    TempDir runtime;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.path().string()));
    for (int round = 0; round < 3; ++round) {
        const QString data = QString::fromStdString((runtime / ("data" + std::to_string(round))).string());
        auto first = start({ "--instance", data }, environment);
        auto second = start({ "--instance", data }, environment);
        QStringList outputs { finish(*first), finish(*second) };
        outputs.sort();
        // One runs and is asked to show its window; the other hands over and ends.
        QCOMPARE(outputs, (QStringList { QStringLiteral("listening\nasked"), QStringLiteral("raised") }));
    }
}

void SingleInstanceTest::sharedTemporaryFolderIsNeverTrusted_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("another user's folder") << "foreign";
    QTest::newRow("folder open to everyone") << "open";
    QTest::newRow("link to a private folder") << "link";
}

// Without XDG_RUNTIME_DIR the guard lives in the shared temporary folder, where
// anyone may make names first: what another user made there never keeps the
// program from starting, and never leaves it unguarded either (the guard moves
// into the data folder).
void SingleInstanceTest::sharedTemporaryFolderIsNeverTrusted()
{
    QFETCH(QString, folder);
    TempDir temporary;
    // This process's own temporary folder is pointed there too, and back afterwards.
    struct Restore {
        QByteArray tmpdir = qgetenv("TMPDIR");
        QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        ~Restore()
        {
            tmpdir.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", tmpdir);
            runtime.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", runtime);
        }
    } restore;
    const fs::path data = temporary / "data";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.insert(QStringLiteral("TMPDIR"), QString::fromStdString(temporary.path().string()));

    // Listeners at the guard's names, in a folder made by someone else.
    const fs::path place = temporary / ("corvantile-" + std::to_string(::getuid()));
    if (folder == "link") {
        fs::create_directories(temporary / "elsewhere");
        fs::permissions(temporary / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directory_symlink(temporary / "elsewhere", place);
    } else {
        fs::create_directories(place);
        fs::permissions(place, fs::perms::all, fs::perm_options::replace);
        if (folder == "foreign")
            QCOMPARE(::chown(place.c_str(), kOtherUser, kOtherUser), 0);
    }
    qputenv("TMPDIR", temporary.path().string().c_str());
    qunsetenv("XDG_RUNTIME_DIR");
    const QString socket = SingleInstance::socketFor(data);
    QVERIFY(socket.startsWith(QString::fromStdString((data / "instance").string()) + QLatin1Char('/')));
    QCOMPARE(fs::status(data / "instance").permissions() & fs::perms::all, fs::perms::owner_all);
    // The names the guard would use: in that folder, and straight in the
    // temporary folder.
    const QByteArray key = QCryptographicHash::hash(QByteArray::fromStdString(data.lexically_normal().string()),
        QCryptographicHash::Sha256).toHex().left(16);
    const std::string fileName = "corvantile-" + std::to_string(::getuid()) + "-" + key.toStdString() + ".socket";
    std::vector<std::unique_ptr<QLocalServer>> squatters;
    for (const fs::path& at : { place, temporary.path() }) {
        auto server = std::make_unique<QLocalServer>();
        server->setSocketOptions(QLocalServer::WorldAccessOption);
        QVERIFY(server->listen(QString::fromStdString((at / fileName).string())));
        squatters.push_back(std::move(server));
    }

    // Two starts on one data folder: one runs and the other hands over.
    auto first = start({ "--instance", QString::fromStdString(data.string()) }, environment);
    auto second = start({ "--instance", QString::fromStdString(data.string()) }, environment);
    QStringList outputs { finish(*first), finish(*second) };
    outputs.sort();
    QCOMPARE(outputs, (QStringList { QStringLiteral("listening\nasked"), QStringLiteral("raised") }));
}

// A listener in the private folder that runs as another user (it holds the
// lock and answers like the program) is not asked: the program starts.
void SingleInstanceTest::anotherUsersListenerIsNotAsked()
{
    if (::getuid() != 0)
        QSKIP("needs to start a process as another user");
    TempDir runtime;
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    auto restore = qScopeGuard([&] {
        previous.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", previous);
    });
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path data = runtime / "data";
    qputenv("XDG_RUNTIME_DIR", runtime.path().string().c_str());
    const QString socket = SingleInstance::socketFor(data);
    QVERIFY(socket.startsWith(QString::fromStdString(runtime.path().string())));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.path().string()));

    auto other = start({ "--squatter", socket }, environment);
    QVERIFY(other->waitForReadyRead(10000));
    QCOMPARE(QString::fromUtf8(other->readAllStandardOutput()).trimmed(), QStringLiteral("ready"));

    auto program = start({ "--instance", QString::fromStdString(data.string()) }, environment);
    const QString output = finish(*program);
    other->kill();
    other->waitForFinished();
    QCOMPARE(output, QStringLiteral("unguarded"));
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--instance") == 0)
        return instance(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--squatter") == 0)
        return squatter(argv);
    QCoreApplication application(argc, argv);
    SingleInstanceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SingleInstanceTest.moc"
