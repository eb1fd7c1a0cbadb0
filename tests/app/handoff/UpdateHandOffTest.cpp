// The update hand-off between real programs. The installed desktop program
// finds the release the local test service offers, downloads and verifies its
// package, hands the installation to a copy of its bridge and quits; the
// bridge swaps the bundles and starts the new version, which either confirms
// or, never showing a window, is rolled back with the old program started
// again. All programs share one X server that outlives each of them.
#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Records.h"
#include "core/products/AppBundle.h"
#include "tests/app/ServiceDocuments.h"
#include "tests/products/Signer.h"
#include "tests/support/TreeDigest.h"
#include "tests/testservice/TestService.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

const std::string kNextVersion = "0.3.0";

QString text(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

// Polls the condition, handling events, for at most `bound`. (A failing
// QTRY waits twice as long again to report what would have been enough.)
template <class Condition> bool within(std::chrono::seconds bound, Condition condition)
{
    const QDeadlineTimer deadline(bound);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QTest::qWait(100);
    }
    return true;
}

// Live processes running a program whose file lies at or below `place`
// (a zombie has no program file left to name).
std::vector<pid_t> running(const fs::path& place)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code unreadable;
        const std::string program = fs::read_symlink(entry.path() / "exe", unreadable).string();
        if (!unreadable && program.rfind(place.string(), 0) == 0) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// A private X server. The old program quits in the middle of the hand-off, so
// the display cannot belong to it the way xvfb-run's display belongs to the
// one program it runs.
class Display {
public:
    Display()
    {
        m_server.start(QStringLiteral("Xvfb"),
            { "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp" });
        // The server writes its display number once it accepts connections.
        while (m_server.waitForReadyRead(30000) && !m_server.canReadLine()) { }
        m_name = QStringLiteral(":") + QString::fromUtf8(m_server.readLine()).trimmed();
    }
    ~Display()
    {
        m_server.kill();
        m_server.waitForFinished();
    }

    QString name() const { return m_name; }

private:
    QProcess m_server;
    QString m_name;
};

// An installed old bundle, the service offering the next release signed by the
// key that bundle trusts, and the old program started with the test service
// and the given extra environment.
class HandOff {
public:
    HandOff()
    {
        fs::create_directories(m_root / "home");
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all);
        fs::create_directories(target().parent_path());
        fs::copy(CORVANTILE_TEST_BUNDLE, target(), fs::copy_options::recursive);
        writeFile(target() / bundle::kResources / bundle::kKeyFile, sharedSigner().keyXML());
        m_installed = treeDigest(target());

        const std::string package = readFile(CORVANTILE_NEXT_PACKAGE);
        const std::string filename = "Corvantile-Mac-" + kNextVersion + "-" + build::kArchitecture + ".zip";
        service.answer("GET", "/desktop/updates/mac-stable.json",
            ServiceReply::text(200, sharedSigner().envelope(releaseManifest(3, build::kArchitecture, package)),
                "application/json"));
        service.route("GET", "/api/public-download", [package, filename](const ServiceRequest& request) {
            return request.param("file") == filename ? ServiceReply::text(200, package, "application/zip")
                                                     : ServiceReply::json(404, { { "messageZh", "文件不存在" } });
        });
    }

    ~HandOff()
    {
        // Whatever the hand-off left running (bridge, new or restarted program).
        for (int round = 0; round < 100 && !running(m_root.path()).empty(); ++round) {
            for (pid_t pid : running(m_root.path())) {
                ::kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        m_old.kill();
        m_old.waitForFinished();
    }

    fs::path target() const { return m_root / "Applications/Corvantile.app"; }
    fs::path runtime() const { return m_root / "run"; }
    fs::path dataStore() const { return m_root / "data/Corvantile"; }
    const std::map<std::string, std::string>& installed() const { return m_installed; }

    // Starts the installed program, which installs as soon as the package is verified.
    void startOld(const std::map<QString, QString>& extra = {})
    {
        start({ QStringLiteral("--test-install-when-downloaded") }, extra);
    }

    // Starts the program installed at the target with these arguments.
    void start(const QStringList& arguments, const std::map<QString, QString>& extra = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("DISPLAY"), m_display.name());
        environment.insert(QStringLiteral("HOME"), text(m_root / "home"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), text(m_root / "data"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), text(runtime()));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
        environment.insert(QStringLiteral("CORVANTILE_TEST_CA_BUNDLE"), QString::fromStdString(service.caBundlePath()));
        environment.insert(
            QStringLiteral("CORVANTILE_TEST_CONNECT_TO"), QString::fromStdString(service.transportOptions().connectTo));
        for (const auto& [name, value] : extra) {
            environment.insert(name, value);
        }
        m_old.setProcessEnvironment(environment);
        m_old.start(text(target() / bundle::kExecutable), arguments);
    }

    // The old program hands over and quits by itself.
    bool oldQuit()
    {
        return m_old.waitForFinished(60000) && m_old.exitStatus() == QProcess::NormalExit && m_old.exitCode() == 0;
    }

    // The one plan file the old program wrote.
    fs::path planFile() const
    {
        std::vector<fs::path> plans;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dataStore() / "updates/plans", error)) {
            plans.push_back(entry.path());
        }
        return plans.size() == 1 ? plans.front() : fs::path();
    }
    Record plan() const
    {
        try {
            return jsonRecord(readFile(planFile()));
        } catch (...) {
            return Record::object(); // between two atomic writes there is always a whole file
        }
    }
    std::string status() const { return string(plan(), "Status"); }

    TestService service;

private:
    TempDir m_root;
    Display m_display;
    QProcess m_old;
    std::map<std::string, std::string> m_installed;
};

} // namespace

class UpdateHandOffTest : public QObject {
    Q_OBJECT

private slots:
    void confirmedUpdateReplacesTheInstalledProgram();
    void unconfirmedUpdateIsRolledBackAndTheOldProgramStarted();
    void installerKilledAfterTheExchangeIsFinishedOnTheNextStart();
};

void UpdateHandOffTest::confirmedUpdateReplacesTheInstalledProgram()
{
    HandOff run;
    run.startOld();
    QVERIFY2(run.oldQuit(), "the old program did not hand over and quit");
    QCOMPARE(run.service.requestsTo("/api/public-download").size(), std::size_t { 1 });
    // The bridge installs from the plan alone.
    run.service.stop();

    // The installer is the bundle's bridge, copied under its digest, owner-only.
    const std::string bridge = readFile(run.target() / bundle::kBridge);
    const fs::path installer = run.dataStore() / "update-helper" / sha256(bridge) / "CorvantileBridge";
    struct stat facts {};
    QCOMPARE(::stat(installer.c_str(), &facts), 0);
    QCOMPARE(facts.st_mode & 07777, mode_t { 0700 });
    QVERIFY(readFile(installer) == bridge);

    QVERIFY(!run.planFile().empty());
    QVERIFY2(within(std::chrono::seconds(60), [&] { return run.status() == "confirmed"; }), run.status().c_str());
    const Record plan = run.plan();
    QCOMPARE(string(plan, "Version"), kNextVersion);
    QCOMPARE(string(plan, "Target"), run.target().string());

    // The installed bundle is the new release as packed; the old one is the backup.
    QCOMPARE(bundle::version(run.target()), std::optional<std::string>(kNextVersion));
    QVERIFY(treeDigest(run.target()) == treeDigest(CORVANTILE_NEXT_BUNDLE));
    QVERIFY(treeDigest(string(plan, "Backup")) == run.installed());

    // The new program that confirmed keeps running; the bridge is done.
    QVERIFY(!running(run.target() / bundle::kExecutable).empty());
    QVERIFY(within(std::chrono::seconds(30), [&] { return running(installer).empty(); }));
}

void UpdateHandOffTest::unconfirmedUpdateIsRolledBackAndTheOldProgramStarted()
{
    HandOff run;
    run.startOld({ { QStringLiteral("CORVANTILE_TEST_WINDOWLESS_VERSION"), QString::fromStdString(kNextVersion) } });
    QVERIFY2(run.oldQuit(), "the old program did not hand over and quit");
    run.service.stop();

    // The new program starts but shows no window; the bridge waits 30 seconds for it.
    QVERIFY2(within(std::chrono::seconds(75), [&] { return run.status() == "rolled-back"; }), run.status().c_str());
    const Record plan = run.plan();
    QCOMPARE(string(plan, "Error"), std::string("新应用未确认启动，已保留上一版本"));

    QVERIFY(treeDigest(run.target()) == run.installed());
    const fs::path staging = run.target().parent_path() / (".Corvantile-update-" + string(plan, "Id"));
    QVERIFY(treeDigest(staging / "Unconfirmed.app") == treeDigest(CORVANTILE_NEXT_BUNDLE));
    QVERIFY(!fs::exists(string(plan, "Backup")));

    // The old program runs again from its own place.
    QVERIFY(within(std::chrono::seconds(30), [&] { return !running(run.target() / bundle::kExecutable).empty(); }));
}

void UpdateHandOffTest::installerKilledAfterTheExchangeIsFinishedOnTheNextStart()
{
    HandOff run;
    // The new program shows no window, so the installer waits for it with the
    // bundles already exchanged; both are killed there.
    run.startOld({ { QStringLiteral("CORVANTILE_TEST_WINDOWLESS_VERSION"), QString::fromStdString(kNextVersion) } });
    QVERIFY2(run.oldQuit(), "the old program did not hand over and quit");
    run.service.stop();
    QVERIFY2(within(std::chrono::seconds(60), [&] { return run.status() == "awaiting-start"; }), run.status().c_str());
    const fs::path helpers = run.dataStore() / "update-helper";
    for (const fs::path& place : { helpers, run.target() }) {
        for (pid_t pid : running(place)) {
            ::kill(pid, SIGKILL);
        }
        QVERIFY(within(std::chrono::seconds(10), [&] { return running(place).empty(); }));
    }
    QCOMPARE(run.status(), std::string("awaiting-start"));
    QCOMPARE(bundle::version(run.target()), std::optional<std::string>(kNextVersion));

    // The user starts the program again: the new version, which finishes the plan.
    run.start({});
    QVERIFY2(within(std::chrono::seconds(60), [&] { return run.status() == "confirmed"; }), run.status().c_str());
    QVERIFY(treeDigest(run.target()) == treeDigest(CORVANTILE_NEXT_BUNDLE));
}

QTEST_GUILESS_MAIN(UpdateHandOffTest)
#include "UpdateHandOffTest.moc"
