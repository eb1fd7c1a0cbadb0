// The workbench in the real window, driven as a user sees it, on a generated
// workspace of 2,000 customers and N notes (bench/LargeWorkspace.h):
//   - start: process work until the list is painted, and the longest single
//     event the UI thread handled meanwhile (the freeze a user feels);
//   - a proposal written by another process (as the assistant's bridge does)
//     until the row is painted, and the longest UI event meanwhile;
//   - a refresh after one changed note, and with nothing changed;
//   - resident memory over 100 refreshes that each change the list.
// Each figure as min / median / max, with the idle floor of the same run.
//   app_workbench_window <notes> [memory-rounds]      (under Xvfb: run-app.sh)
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
#include <QProcess>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/model/AppModel.h"
#include "app/screens/ContentView.h"
#include "app/screens/NativeApp.h"
#include "app/screens/WidgetQuestions.h"
#include "bench/LargeWorkspace.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/Digest.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"

using namespace corvantile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProposals = 10;
constexpr int kChanges = 10;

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
    for (const auto& note : model.notes()) {
        if (note.Id == id)
            return &note;
    }
    return nullptr;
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
        runUntil([&] { return model.notes().size() >= 500 && !model.working(); }, std::chrono::minutes(3));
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
    runUntil([&] { return !model.notes().empty() && !model.working(); }, std::chrono::minutes(1));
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
    bench::LargeWorkspace workspace;
    std::vector<std::string> customerIds;
    for (const auto& folder : workspace.customerFolders)
        customerIds.push_back(sha256(lowercased(folder)).substr(0, 24));
    const int generated = std::max(0, notes - kProposals);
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
    std::printf("== %d notes (%d generated, %d applied, %d saved), %zu customers, made in %.1f s\n",
        generated + kProposals, generated, generated / 6, kProposals, customerIds.size(),
        std::chrono::duration<double>(Clock::now() - started).count());

    AppEnvironment environment = AppEnvironment::current({ QStringLiteral("Corvantile"),
        QStringLiteral("--native-smoke-workspace"), QString::fromStdString(workspace.dir.path().string()) });
    WidgetQuestions questions;
    AppModel model(std::move(environment), questions);
    NativeApp shell(model, questions, false);
    const std::size_t listed = std::min<std::size_t>(500, static_cast<std::size_t>(generated + kProposals));

    // Start: until the loaded list is on screen.
    app()->reset();
    started = Clock::now();
    shell.start();
    if (shell.window())
        shell.window()->resize(1080, 780);
    const bool loaded = runUntil([&] { return model.notes().size() >= listed && !model.working(); }, std::chrono::minutes(3));
    const auto listReady = Clock::now();
    paintedAfter(listReady);
    std::printf("start: list painted after %.0f ms; longest UI event %.0f ms%s\n", millis(app()->painted - started),
        millis(app()->longest), loaded ? "" : " (list did not load)");
    const long startKiB = residentKiB();

    // The floor: the UI thread idle with the window shown.
    app()->reset();
    runUntil([] { return false; }, std::chrono::milliseconds(2000));
    const double idle = millis(app()->longest);

    // Proposals from another process → the row painted.
    std::vector<double> latency;
    std::vector<double> proposeFreeze;
    for (int i = 0; i < kProposals; ++i) {
        runUntil([] { return false; }, std::chrono::milliseconds(300));
        app()->reset();
        QProcess writerProcess;
        writerProcess.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--propose"), QString::fromStdString(workspace.dir.path().string()),
                QString::fromStdString(saved[static_cast<std::size_t>(i)]),
                QString::fromStdString(proposalFiles[static_cast<std::size_t>(i)]) });
        Clock::time_point seen {};
        const std::string id = saved[static_cast<std::size_t>(i)];
        // The moment the model lists it; the first frame after it paints the row.
        const auto watch = QObject::connect(&model, &AppModel::notesChanged, &model, [&] {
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
        model.refreshBusiness([&] {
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

    // Memory over refreshes that each change the list.
    long highest = 0;
    for (int i = 0; i < rounds; ++i) {
        changeOne();
        Clock::duration took {};
        refreshTimed(took);
        highest = std::max(highest, residentKiB());
    }
    const long endKiB = residentKiB();

    std::printf("idle floor: longest UI event %.0f ms over 2 s\n", idle);
    std::printf("UI freeze when the list changes (min/median/max): %s\n", spread(changeFreeze).c_str());
    std::printf("proposal by another process -> row painted: %s (%zu of %d)\n", spread(latency).c_str(),
        latency.size(), kProposals);
    std::printf("UI freeze around a proposal: %s\n", spread(proposeFreeze).c_str());
    std::printf("refresh after one change: %s (goal <= 50 ms)\n", spread(changed).c_str());
    std::printf("refresh with nothing changed: %s\n", spread(unchanged).c_str());
    std::printf("resident memory: %.1f MiB after start, %.1f MiB after %d changing refreshes (highest %.1f MiB); "
                "growth %.1f MiB (goal <= 10)\n",
        startKiB / 1024.0, endKiB / 1024.0, rounds, highest / 1024.0, (endKiB - startKiB) / 1024.0);
    std::fflush(nullptr);
    _exit(0); // the start-up task's network calls are not waited for
}
