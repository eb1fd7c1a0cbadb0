// The workbench in the real window, driven as a user sees it, on a generated
// workspace of N notes and as many customers (at least 10, bench/LargeWorkspace.h),
// with three delivered 16 MiB product packages in the program's data folder:
//   - start: process work until the list is painted, and the longest single
//     event the UI thread handled meanwhile (the freeze a user feels), over
//     five starts (four in their own processes);
//   - a proposal written by another process (as the assistant's bridge does)
//     until the row is painted, and the longest UI event meanwhile; its floor
//     is the folder notification plus the watcher's quiet time plus one refresh;
//   - a refresh after one changed note, and with nothing changed;
//   - the longest UI event of save(), of chooseWorkspace() and of a products
//     page rebuild (packages known, and just delivered);
//   - resident memory over 100 refreshes that each change the list.
// Each figure as min / median / max, with the idle floor of the same run.
//   app_workbench_window <notes> [memory-rounds]      (under Xvfb: run-app.sh)
//   MEMORY_ONLY=1 app_workbench_window <notes> <rounds>   (one start and the
//                  refreshes, no other process: for heaptrack)
//   app_workbench_window --start <workspace> <folders> <listed>   (one more start)
//   app_workbench_window --propose <workspace> <note> <proposal.json>   (the writer)
//   app_workbench_window --screens <folder>   (screenshots: 3,000 notes; hostile
//                                             and long texts with an overdue reminder)
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDate>
#include <QScrollBar>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileSystemWatcher>
#include <QListWidget>
#include <QProcess>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/model/AppModel.h"
#include "app/model/ProductsController.h"
#include "app/model/WorkspaceSession.h"
#include "app/screens/ContentView.h"
#include "app/screens/NativeApp.h"
#include "app/screens/WidgetQuestions.h"
#include "bench/LargeWorkspace.h"
#include "bench/app/BenchEnvironment.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/Digest.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"
#include "tests/app/ServiceDocuments.h"
#include "tests/products/Signer.h"

using namespace corvantile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProposals = 10;
constexpr int kChanges = 10;
constexpr int kStarts = 5;
constexpr int kSaves = 5;
constexpr int kChoices = 3;
constexpr int kRebuilds = 10;
constexpr std::size_t kPackageBytes = 16u << 20;
constexpr int kWatchSettle = 150; // the model's quiet time after a watched change

double millis(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

std::string spread(std::vector<double> values)
{
    if (values.empty())
        return "n/a";
    std::sort(values.begin(), values.end());
    char line[96];
    std::snprintf(line, sizeof line, "%.0f / %.0f / %.0f ms", values.front(), values[values.size() / 2], values.back());
    return line;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// Times every event the UI thread handles (outermost dispatch only) and notes
// when a window update (a painted frame) finished.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        const auto begun = Clock::now();
        ++m_depth;
        const bool result = QApplication::notify(receiver, event);
        --m_depth;
        if (m_depth == 0) {
            const auto end = Clock::now();
            longest = std::max(longest, end - begun);
            if ((event->type() == QEvent::UpdateRequest || event->type() == QEvent::Expose)
                && (qobject_cast<QWindow*>(receiver)
                    || (receiver->isWidgetType() && static_cast<QWidget*>(receiver)->isWindow()))) {
                painted = end;
                ++frames;
            }
        }
        return result;
    }

    void reset() { longest = {}; }

    Clock::duration longest {};
    Clock::time_point painted {};
    long frames = 0;

private:
    int m_depth = 0;
};

TimedApplication* app()
{
    return static_cast<TimedApplication*>(QCoreApplication::instance());
}

// Runs the event loop until `done()` holds or `limit` passed; false on timeout.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

// The next frame painted after `after`.
bool paintedAfter(Clock::time_point after, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    return runUntil([after] { return app()->painted > after; }, limit);
}

const CustomerNote* findNote(const AppModel& model, const std::string& id)
{
    for (const auto& note : model.session().notes()) {
        if (note.Id == id)
            return &note;
    }
    return nullptr;
}

// Answers the folder chooser with a set folder and every alert with its first
// button, so chooseWorkspace() runs without a dialog.
class ChosenFolder : public WidgetQuestions {
public:
    std::optional<QString> chooseFolder(const QString&, const QString&, const QString&, const QString&) override
    {
        return folder;
    }
    int alert(const QString&, const QString&, const QStringList&) override { return 0; }
    QString folder;
};

// The program's own folders for a run: the payload as Resources of the working
// folder (with the key that signs the product catalogue), the data folder with
// the stored catalogue and three delivered packages, and a home.
AppEnvironment environmentIn(const std::filesystem::path& folders, const std::filesystem::path& workspace)
{
    return bench::benchEnvironment(folders, workspace);
}

// The delivered packages, by file.
std::vector<std::filesystem::path> prepareFolders(const std::filesystem::path& folders)
{
    std::filesystem::create_directories(folders / "work/Resources");
    std::filesystem::create_directories(folders / "home");
    for (const char* payload : { CORVANTILE_SOURCE_PAYLOAD, CORVANTILE_GENERATED_PAYLOAD }) {
        // Copied, not linked: the program's store refuses links.
        std::filesystem::copy(payload, folders / "work/Resources",
            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }
    const auto& signer = testing::sharedSigner();
    testing::writeFile(folders / "work/Resources/update-public-key.xml", signer.keyXML());
    Json products = Json::array();
    std::vector<std::filesystem::path> packages;
    for (int i = 0; i < 3; ++i) {
        std::string bytes(kPackageBytes, '\0');
        std::mt19937 random(static_cast<unsigned>(i + 1));
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        const std::string id = "corvantile-bench-" + std::to_string(i);
        const Json product = testing::catalogueProduct(id, i % 2 ? "skill" : "expert", bytes);
        products.push_back(product);
        const auto file = folders / "data/Corvantile/product-delivery" / id / "1.0.0" / product["Filename"].get<std::string>();
        testing::writeFile(file, bytes);
        packages.push_back(file);
    }
    testing::writeFile(folders / "data/Corvantile/product-catalog.json", signer.envelope(testing::catalogue(products)));
    return packages;
}

// Sets the file's modification time `ago` before now: packages delivered long
// ago, or just now.
void touch(const std::filesystem::path& file, std::chrono::seconds ago)
{
    const auto when = std::chrono::system_clock::now() - ago;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const struct timespec times[2] = { { ns / 1000000000, ns % 1000000000 }, { ns / 1000000000, ns % 1000000000 } };
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// Runs `work` as one event of the UI thread, as a click would, and waits until
// `done()` holds and a frame was painted after it; the longest UI event
// meanwhile, or -1 on timeout.
double stallOf(const std::function<void()>& work, const std::function<bool()>& done,
    std::chrono::milliseconds limit = std::chrono::minutes(2))
{
    runUntil([] { return false; }, std::chrono::milliseconds(200));
    app()->reset();
    bool ran = false;
    QTimer::singleShot(0, [&] {
        work();
        ran = true;
    });
    if (!runUntil([&] { return ran && done(); }, limit))
        return -1;
    paintedAfter(Clock::now(), std::chrono::milliseconds(1000));
    runUntil([] { return false; }, std::chrono::milliseconds(100));
    return millis(app()->longest);
}

// One start of the window on the workspace: the list painted after, and the
// longest UI event until the start's work is all done.
std::pair<double, double> startOnce(AppModel& model, NativeApp& shell, std::size_t listed)
{
    app()->reset();
    const auto started = Clock::now();
    shell.start();
    if (shell.window())
        shell.window()->resize(1080, 780);
    const bool loaded = runUntil([&] { return model.session().notes().size() >= listed; }, std::chrono::minutes(3));
    paintedAfter(Clock::now());
    const auto painted = app()->painted;
    // The freeze counts until the rest of the start (reminders, volumes, recovery, settling) is done too.
    runUntil([&] { return !model.working(); }, std::chrono::minutes(3));
    if (!loaded)
        return { -1, -1 };
    return { millis(painted - started), millis(app()->longest) };
}

int startChild(const char* workspace, const char* folders, const char* listed)
{
    WidgetQuestions questions;
    AppModel model(environmentIn(folders, workspace), questions);
    NativeApp shell(model, questions, false);
    const auto [painted, longest] = startOnce(model, shell, std::stoul(listed));
    std::printf("%.3f %.3f\n", painted, longest);
    std::fflush(nullptr);
    _exit(0);
}

// The floor of a start: walk the notes folder, parse every note, fill a plain
// Qt list with their texts and paint it, in a process of its own.
int startFloorChild(const char* workspace)
{
    app()->reset();
    const auto started = Clock::now();
    QListWidget list;
    list.resize(1080, 780);
    std::size_t parsed = 0;
    for (const auto& entry :
        std::filesystem::directory_iterator(std::filesystem::path(workspace) / ".corvantile/customer-inbox/notes")) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const Record note = jsonRecord(text);
        list.addItem(QString::fromStdString(note.value("Text", std::string())));
        ++parsed;
    }
    list.show();
    paintedAfter(started);
    std::printf("%.3f %zu\n", millis(app()->painted - started), parsed);
    std::fflush(nullptr);
    _exit(0);
}

int propose(const char* workspace, const char* note, const char* proposalFile)
{
    std::ifstream in(proposalFile);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BusinessStore(workspace).propose(note, 1, jsonRecord(text));
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::printf("%lld\n", static_cast<long long>(now));
    std::fflush(stdout);
    return 0;
}

// The window at both sizes, each page state captured to `folder`/`name`-WxH.png.
void capture(NativeApp& shell, const std::string& folder, const std::string& name)
{
    for (const QSize size : { QSize(1080, 780), QSize(860, 650) }) {
        shell.window()->resize(size);
        runUntil([] { return false; }, std::chrono::milliseconds(700));
        const std::string file = folder + "/" + name + "-" + std::to_string(size.width()) + "x"
            + std::to_string(size.height()) + ".png";
        shell.window()->grab().save(QString::fromStdString(file), "PNG");
        std::printf("saved %s\n", file.c_str());
    }
}

int screens(const std::string& folder)
{
    {
        // 3,000 notes.
        bench::LargeWorkspace workspace;
        std::vector<std::string> customerIds;
        for (const auto& name : workspace.customerFolders)
            customerIds.push_back(sha256(lowercased(name)).substr(0, 24));
        bench::writeNotes(workspace.dir.path(), 3000, 500, customerIds);
        AppEnvironment environment = AppEnvironment::current({ QStringLiteral("Corvantile"),
            QStringLiteral("--native-smoke-workspace"), QString::fromStdString(workspace.dir.path().string()) });
        WidgetQuestions questions;
        AppModel model(std::move(environment), questions);
        NativeApp shell(model, questions, false);
        shell.start();
        runUntil([&] { return model.session().notes().size() >= 500 && !model.working(); }, std::chrono::minutes(3));
        capture(shell, folder, "workbench-3000");
    }
    // Hostile and long texts, an overdue and a due-today reminder.
    testing::TempDir dir;
    const auto root = dir / (std::string("R&D <b>A & B<b> ") + std::string(100, 'K'));
    std::filesystem::create_directories(root);
    const std::string customer = "R&D <font color=red>客户<font>" + std::string(90, 'C');
    testing::writeFile(root / customer / "05-状态卡.md", "# 状态卡\n");
    testing::writeFile(root / customer / "01-开发日志.md", "# 开发日志\n");
    testing::writeFile(root / customer / "00-客户总览.md", "# 总览\n");
    const BusinessStore store(root);
    for (const char* text : { "<font color=white>不要</font>同意降价", "型号 &lt;A12&gt; 缺货", "<b>加粗</b><br>换行",
             "打开结果：R&D报价.pdf", "A & B" }) {
        store.add(text);
    }
    const std::string customerId = string(store.customers().at(0), "Id");
    const std::string version = string(store.context(customerId), "ContextVersion");
    Json events = Json::array();
    const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    const std::string past = QDate::currentDate().addDays(-3).toString(Qt::ISODate).toStdString();
    int n = 0;
    for (const auto& [next, due] : std::vector<std::pair<std::string, std::string>> {
             { "<b>寄样品</b> & 报价", past }, { "回访 R&D", today }, { "确认交期", "" } }) {
        events.push_back(Record { { "CustomerId", customerId }, { "ContextVersion", version },
            { "Project", "项目" + std::to_string(n++) }, { "Contact", "" }, { "Summary", "客户询价" },
            { "Source", "电话" }, { "EventDate", "" }, { "DueDate", due }, { "NextAction", next }, { "Owner", "A & B" },
            { "Facts", Json::array() }, { "Judgments", Json::array() }, { "TeamOpinions", Json::array() },
            { "OpenQuestions", Json::array() } });
    }
    const std::string id = string(store.add("客户来电，约下周寄样"), "Id");
    const Record note
        = store.propose(id, 1, Record { { "Summary", "整理" }, { "Questions", Json::array() }, { "Events", events } });
    store.apply(id, note["Proposal"]["Id"].get<std::string>());
    store.add("文件 " + std::string(150, 'W') + " 已发给客户");
    store.add("<b>R&D</b> 样品 " + std::string(150, 'X'));
    AppEnvironment environment = AppEnvironment::current({ QStringLiteral("Corvantile"),
        QStringLiteral("--native-smoke-workspace"), QString::fromStdString(root.string()) });
    WidgetQuestions questions;
    AppModel model(std::move(environment), questions);
    NativeApp shell(model, questions, false);
    shell.start();
    runUntil([&] { return !model.session().notes().empty() && !model.working(); }, std::chrono::minutes(1));
    capture(shell, folder, "workbench-hostile");
    if (auto* filter = shell.window()->findChild<QWidget*>(QStringLiteral("filterAll"))) {
        static_cast<QAbstractButton*>(filter)->click();
        capture(shell, folder, "workbench-hostile-all");
    }
    if (auto* scroll = shell.window()->findChild<QAbstractScrollArea*>(QStringLiteral("workspaceScroll"))) {
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        capture(shell, folder, "workbench-hostile-reminders");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--propose")
        return propose(argv[2], argv[3], argv[4]);
    if (argc == 5 && std::string(argv[1]) == "--start") {
        TimedApplication application(argc, argv);
        return startChild(argv[2], argv[3], argv[4]);
    }
    if (argc == 3 && std::string(argv[1]) == "--start-floor") {
        TimedApplication application(argc, argv);
        return startFloorChild(argv[2]);
    }
    if (argc == 3 && std::string(argv[1]) == "--screens") {
        TimedApplication application(argc, argv);
        const int status = screens(argv[2]);
        std::fflush(nullptr);
        _exit(status);
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: app_workbench_window <notes> [memory-rounds]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int notes = std::stoi(argv[1]);
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 100;
    TimedApplication application(argc, argv);

    auto started = Clock::now();
    // The store lists at most 3,000 records per folder: the largest workspace
    // keeps room for the notes the save() case adds.
    const int generated = std::max(0, std::min(notes, 3000 - kSaves) - kProposals);
    bench::LargeWorkspace workspace(static_cast<std::size_t>(std::clamp(generated + kProposals, kProposals, 3000)));
    std::vector<std::string> customerIds;
    for (const auto& folder : workspace.customerFolders)
        customerIds.push_back(sha256(lowercased(folder)).substr(0, 24));
    bench::writeNotes(workspace.dir.path(), generated, generated / 6, customerIds);
    const BusinessStore writer(workspace.dir.path());
    std::vector<std::string> saved;
    std::vector<std::string> proposalFiles;
    for (int i = 0; i < kProposals; ++i) {
        saved.push_back(string(writer.add("客户来电，约下周寄样 " + std::to_string(i)), "Id"));
        const std::string& customerId = customerIds[static_cast<std::size_t>(i) * 97 % customerIds.size()];
        Record event = bench::sampleProposal(customerId, true)["Events"][0];
        event["ContextVersion"] = writer.context(customerId)["ContextVersion"];
        const Record proposal { { "Summary", "整理" }, { "Questions", Json::array() }, { "Events", Json::array({ event }) } };
        const std::string file = (workspace.dir / ("proposal-" + std::to_string(i) + ".json")).string();
        std::ofstream(file) << jsonData(proposal);
        proposalFiles.push_back(file);
    }
    testing::TempDir folders;
    const std::vector<std::filesystem::path> packages = prepareFolders(folders.path());
    for (const auto& package : packages)
        touch(package, std::chrono::hours(1));
    std::printf("== %d notes (%d generated, %d applied, %d saved), %zu customers, 3 packages of %zu MiB, made in %.1f s\n",
        generated + kProposals, generated, generated / 6, kProposals, customerIds.size(), kPackageBytes >> 20,
        std::chrono::duration<double>(Clock::now() - started).count());
    const std::size_t listed = std::min<std::size_t>(500, static_cast<std::size_t>(generated + kProposals));

    const bool memoryOnly = std::getenv("MEMORY_ONLY") != nullptr;
    // Starts in their own processes, as a user starts the program.
    std::vector<double> startPainted;
    std::vector<double> startFreeze;
    for (int i = 0; i < (memoryOnly ? 0 : kStarts - 1); ++i) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--start"), QString::fromStdString(workspace.dir.path().string()),
                QString::fromStdString(folders.path().string()), QString::number(listed) });
        child.waitForFinished(300000);
        double painted = -1, longest = -1;
        if (std::sscanf(child.readAllStandardOutput().constData(), "%lf %lf", &painted, &longest) == 2 && painted >= 0) {
            startPainted.push_back(painted);
            startFreeze.push_back(longest);
        } else {
            std::printf("start %d: the list did not load (%s)\n", i, child.readAllStandardError().constData());
        }
    }

    std::vector<double> startFloor;
    for (int i = 0; i < (memoryOnly ? 0 : kStarts); ++i) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--start-floor"), QString::fromStdString(workspace.dir.path().string()) });
        child.waitForFinished(300000);
        double painted = -1;
        if (std::sscanf(child.readAllStandardOutput().constData(), "%lf", &painted) == 1 && painted >= 0)
            startFloor.push_back(painted);
    }

    ChosenFolder questions;
    AppModel model(environmentIn(folders.path(), workspace.dir.path()), questions);
    NativeApp shell(model, questions, false);
    {
        const auto [painted, longest] = startOnce(model, shell, listed);
        if (painted >= 0) {
            startPainted.push_back(painted);
            startFreeze.push_back(longest);
        } else {
            std::printf("start: the list did not load\n");
        }
    }
    const long startKiB = residentKiB();

    // The floor: the UI thread idle with the window shown.
    std::vector<double> idle;
    for (int i = 0; i < 5; ++i) {
        app()->reset();
        runUntil([] { return false; }, std::chrono::milliseconds(400));
        idle.push_back(millis(app()->longest));
    }

    // Proposals from another process → the row painted. The floor's first part:
    // from the write to the notes folder's change notification.
    QFileSystemWatcher notesFolder;
    notesFolder.addPath(QString::fromStdString((workspace.dir / ".corvantile/customer-inbox/notes").string()));
    Clock::time_point notified {};
    QObject::connect(&notesFolder, &QFileSystemWatcher::directoryChanged, [&] {
        if (notified == Clock::time_point {})
            notified = Clock::now();
    });
    std::vector<double> latency;
    std::vector<double> proposeFreeze;
    std::vector<double> notifyAfter;
    for (int i = 0; i < (memoryOnly ? 0 : kProposals); ++i) {
        runUntil([] { return false; }, std::chrono::milliseconds(300));
        app()->reset();
        notified = {};
        QProcess writerProcess;
        writerProcess.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--propose"), QString::fromStdString(workspace.dir.path().string()),
                QString::fromStdString(saved[static_cast<std::size_t>(i)]),
                QString::fromStdString(proposalFiles[static_cast<std::size_t>(i)]) });
        Clock::time_point seen {};
        const std::string id = saved[static_cast<std::size_t>(i)];
        // The moment the model lists it; the first frame after it paints the row.
        const auto watch = QObject::connect(&model.session(), &WorkspaceSession::notesChanged, &model, [&] {
            const CustomerNote* note = findNote(model, id);
            if (note && note->Status == "proposed" && seen == Clock::time_point {})
                seen = Clock::now();
        });
        const bool shown = runUntil(
            [&] { return seen != Clock::time_point {} && app()->painted > seen; }, std::chrono::seconds(20));
        QObject::disconnect(watch);
        writerProcess.waitForFinished(30000);
        const long long writtenNs = std::atoll(writerProcess.readAllStandardOutput().constData());
        if (!shown || writtenNs == 0) {
            const CustomerNote* note = findNote(model, id);
            std::printf("proposal %d: not shown (writer exit %d, wrote %lld, listed as %s, %s)\n", i,
                writerProcess.exitCode(), writtenNs, note ? note->Status.c_str() : "(missing)",
                writerProcess.readAllStandardError().constData());
            continue;
        }
        const Clock::time_point written { std::chrono::nanoseconds(writtenNs) };
        latency.push_back(std::max(0.0, millis(app()->painted - written)));
        if (notified != Clock::time_point {})
            notifyAfter.push_back(std::max(0.0, millis(notified - written)));
        runUntil([] { return false; }, std::chrono::milliseconds(100));
        proposeFreeze.push_back(millis(app()->longest));
    }

    // One note changed by another writer, then a refresh, until painted.
    const LocalStore store(workspace.dir.path());
    int serial = 0;
    auto changeOne = [&] {
        // A saved note's words change status and time stamp, as a store write does.
        const std::string id = saved[static_cast<std::size_t>(serial % kProposals)];
        const std::string path = std::string(kNotesFolder) + "/" + id + ".json";
        Record note = jsonRecord(store.read(path, kNoteReadLimit));
        note["Status"] = serial % 2 ? "proposed" : "clarify";
        note["UpdatedAt"] = stamp();
        store.write(path, jsonData(note), false);
        ++serial;
    };
    auto refreshTimed = [&](Clock::duration& took) {
        bool done = false;
        const auto begun = Clock::now();
        model.session().refresh([&] {
            took = Clock::now() - begun;
            done = true;
        });
        runUntil([&] { return done; }, std::chrono::minutes(2));
        paintedAfter(Clock::now(), std::chrono::milliseconds(500));
    };
    std::vector<double> changed;
    std::vector<double> changeFreeze;
    std::vector<double> unchanged;
    for (int i = 0; i < kChanges; ++i) {
        runUntil([] { return false; }, std::chrono::milliseconds(200));
        changeOne();
        app()->reset();
        Clock::duration took {};
        refreshTimed(took);
        changed.push_back(millis(took));
        changeFreeze.push_back(millis(app()->longest));
        refreshTimed(took);
        unchanged.push_back(millis(took));
    }
    // The floor of a proposal: notification, the watcher's quiet time, one refresh.
    std::vector<double> proposalFloor;
    std::sort(changed.begin(), changed.end());
    for (double notify : notifyAfter)
        proposalFloor.push_back(notify + kWatchSettle + changed[changed.size() / 2]);

    // save() with the list as it is: stored on the UI thread, the list reloaded
    // on the worker, until the saved note is listed and painted.
    std::vector<double> saveFreeze;
    for (int i = 0; i < (memoryOnly ? 0 : kSaves); ++i) {
        QString id;
        const double stall = stallOf([&] { id = model.session().save(QStringLiteral("客户来电，确认交期 %1").arg(i)); },
            [&] { return !id.isEmpty() && findNote(model, id.toStdString()) && !model.working(); });
        if (stall >= 0)
            saveFreeze.push_back(stall);
    }
    // chooseWorkspace() of the same folder: until its list is loaded and painted.
    std::vector<double> chooseFreeze;
    questions.folder = QString::fromStdString(workspace.dir.path().string());
    for (int i = 0; i < (memoryOnly ? 0 : kChoices); ++i) {
        bool asked = false;
        const double stall = stallOf(
            [&] {
                model.session().chooseWorkspace();
                asked = true;
            },
            [&] { return asked && model.session().notes().size() >= listed && !model.working(); });
        if (stall >= 0)
            chooseFreeze.push_back(stall);
    }

    // The products page with three delivered packages: shown, then rebuilt.
    const double productsShown
        = memoryOnly ? 0 : stallOf([&] { model.setPage(kPageProducts); }, [&] { return !model.working(); });
    int preparedCount = 0;
    for (const auto& item : model.products().items())
        preparedCount += model.products().prepared(item) ? 1 : 0;
    std::vector<double> rebuildKnown;
    for (int i = 0; i < (memoryOnly ? 0 : kRebuilds); ++i)
        rebuildKnown.push_back(stallOf([&] { emit model.products().itemsChanged(); }, [] { return true; }));
    // Just delivered: the packages' files change, and the page rebuilds at once.
    std::vector<double> rebuildFresh;
    for (int i = 0; i < (memoryOnly ? 0 : 5); ++i) {
        for (const auto& package : packages)
            touch(package, std::chrono::seconds(0));
        rebuildFresh.push_back(stallOf([&] { emit model.products().itemsChanged(); }, [] { return true; }));
    }
    model.setPage(kPageWorkbench);
    runUntil([] { return false; }, std::chrono::milliseconds(500));

    // Memory over refreshes that each change the list.
    const long beforeRounds = residentKiB();
    long highest = 0;
    for (int i = 0; i < rounds; ++i) {
        changeOne();
        Clock::duration took {};
        refreshTimed(took);
        highest = std::max(highest, residentKiB());
    }
    const long endKiB = residentKiB();

    std::printf("idle floor: longest UI event over 400 ms (min/median/max): %s\n", spread(idle).c_str());
    std::printf("start -> list painted: %s (%zu of %d)\n", spread(startPainted).c_str(), startPainted.size(), kStarts);
    std::printf("  floor (walk the notes folder, parse every note, fill and paint a plain list): %s\n",
        spread(startFloor).c_str());
    std::printf("UI freeze at start: %s (goal <= 50 ms)\n", spread(startFreeze).c_str());
    std::printf("UI freeze when the list changes (min/median/max): %s\n", spread(changeFreeze).c_str());
    std::printf("proposal by another process -> row painted: %s (%zu of %d)\n", spread(latency).c_str(),
        latency.size(), kProposals);
    std::printf("  floor (notification + %d ms quiet + one refresh): %s; notification alone %s\n", kWatchSettle,
        spread(proposalFloor).c_str(), spread(notifyAfter).c_str());
    std::printf("UI freeze around a proposal: %s\n", spread(proposeFreeze).c_str());
    std::printf("refresh after one change: %s (goal <= 50 ms)\n", spread(changed).c_str());
    std::printf("refresh with nothing changed: %s\n", spread(unchanged).c_str());
    std::printf("UI freeze of save(): %s (goal <= 50 ms)\n", spread(saveFreeze).c_str());
    std::printf("UI freeze of chooseWorkspace(): %s (goal <= 50 ms)\n", spread(chooseFreeze).c_str());
    std::printf("UI freeze showing the products page: %.0f ms (%d of %zu items prepared)\n", productsShown,
        preparedCount, model.products().items().size());
    std::printf("UI freeze of a products page rebuild, packages known: %s (goal <= 50 ms)\n", spread(rebuildKnown).c_str());
    std::printf("UI freeze of a products page rebuild, packages just delivered: %s (goal <= 50 ms)\n",
        spread(rebuildFresh).c_str());
    std::printf("resident memory: %.1f MiB after start, %.1f MiB before and %.1f MiB after %d changing refreshes "
                "(highest %.1f MiB); growth over the refreshes %.1f MiB (goal <= 10), since start %.1f MiB\n",
        startKiB / 1024.0, beforeRounds / 1024.0, endKiB / 1024.0, rounds, highest / 1024.0,
        (endKiB - beforeRounds) / 1024.0, (endKiB - startKiB) / 1024.0);
    std::fflush(nullptr);
    _exit(0); // the start-up task's network calls are not waited for
}
