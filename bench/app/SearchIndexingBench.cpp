// The UI thread while the search index is built: the program's window opens
// the ten-year workspace (bench/LargeWorkspace.h, settled into yearly
// archives) with an empty data folder, so the index is built from nothing on
// the search's worker while the workbench loads. Prints, as min / median /
// max over three starts, each in a fresh data folder:
//   - the longest the UI thread goes without running a 1 ms timer from the
//     start until the index is built (the workbench's own loading included),
//     and from the painted list until the index is built (search alone);
//   - the longest UI event that was the search's own (its update's answer
//     arriving, the watcher being set up);
//   - how long the build took in the program;
//   - a hand edit of a customer's log until the search field's query finds
//     its new word (the watcher, its quiet time, the folder's update, the
//     query), five edits on the last start;
//   - the idle floor: the same timer's longest gap with nothing to do.
// The goal (≤ 50 ms) is printed beside them, not checked.
//   app_search_indexing      (under Xvfb: run-app.sh)
#include <QApplication>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/model/AppModel.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/HistorySearch.h"
#include "app/screens/NativeApp.h"
#include "app/screens/WidgetQuestions.h"
#include "bench/LargeWorkspace.h"
#include "bench/app/BenchEnvironment.h"
#include "core/business/BusinessStore.h"
#include "tests/support/TempDir.h"

using namespace corvantile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStarts = 3;

double millis(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

std::string load()
{
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", one, five, fifteen);
    return text;
}

void report(const char* what, std::vector<double> values, const char* goal)
{
    std::sort(values.begin(), values.end());
    std::printf("%-58s min %8.1f  median %8.1f  max %8.1f ms   %s\n", what, values.front(), values[values.size() / 2],
        values.back(), goal);
}

// Notes the longest single event the UI thread handled and what received it,
// to tell whose work a gap was.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        const auto begun = Clock::now();
        const int type = event->type();
        ++m_depth;
        const bool result = QApplication::notify(receiver, event);
        --m_depth;
        const double took = millis(Clock::now() - begun);
        if (m_depth == 0) {
            if (took > longest) {
                longest = took;
                what = std::string(receiver->metaObject()->className()) + " event " + std::to_string(type);
            }
            if (receiver == search || searchRan) {
                searchLongest = std::max(searchLongest, took);
            }
            searchRan = false;
        }
        return result;
    }

    double longest = 0;
    std::string what;
    // The search's own share: events sent to it, and events during which it
    // reported an update (its worker's answer arriving).
    const QObject* search = nullptr;
    bool searchRan = false;
    double searchLongest = 0;

private:
    int m_depth = 0;
};

// Longest gaps between two ticks of a 1 ms timer: overall, and since `mark()`
// first held.
struct Gaps {
    double all = 0;
    double sinceMark = 0;
    bool marked = false;
};

template <class Busy, class Mark>
Gaps gapsWhile(Busy busy, Mark mark)
{
    Gaps gaps;
    auto last = Clock::now();
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        const double gap = millis(now - last);
        gaps.all = std::max(gaps.all, gap);
        if (gaps.marked) {
            gaps.sinceMark = std::max(gaps.sinceMark, gap);
        }
        gaps.marked = gaps.marked || mark();
        last = now;
    });
    tick.start();
    while (busy()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    QCoreApplication::processEvents();
    return gaps;
}

} // namespace

int main(int argc, char** argv)
{
    TimedApplication application(argc, argv);
    std::printf("start: %s\n", load().c_str());
    const auto made = Clock::now();
    bench::TenYearWorkspace ten;
    const std::filesystem::path root = ten.dir.path();
    const auto settled = BusinessStore(root).settle();
    std::printf("ten-year workspace made and settled in %.0f s (%zu records archived)\n",
        std::chrono::duration<double>(Clock::now() - made).count(), settled.moved);
    std::fflush(stdout);

    std::vector<double> fromStart;
    std::vector<double> fromList;
    std::vector<double> building;
    std::vector<double> idle;
    std::vector<double> edits;
    std::vector<double> searchShare;
    for (int run = 0; run < kStarts; ++run) {
        testing::TempDir folders;
        std::filesystem::create_directories(folders / "work/Resources");
        std::filesystem::create_directories(folders / "home");
        for (const char* payload : { CORVANTILE_SOURCE_PAYLOAD, CORVANTILE_GENERATED_PAYLOAD }) {
            // Copied, not linked: the program's store refuses links.
            std::filesystem::copy(payload, folders / "work/Resources", std::filesystem::copy_options::recursive);
        }
        WidgetQuestions questions;
        AppModel model(bench::benchEnvironment(folders.path(), root), questions);
        NativeApp shell(model, questions, false);
        const auto started = Clock::now();
        application.longest = 0;
        shell.start();
        if (shell.window()) {
            shell.window()->resize(1080, 780);
        }
        HistorySearch& search = model.session().search();
        application.search = &search;
        application.searchLongest = 0;
        QObject::connect(&search, &HistorySearch::indexUpdated, [&] { application.searchRan = true; });
        const auto limit = Clock::now() + std::chrono::minutes(5);
        std::optional<Clock::time_point> built;
        const Gaps gaps = gapsWhile(
            [&] {
                if (!built && search.updates() >= 1) {
                    built = Clock::now();
                }
                return (!built || search.working()) && Clock::now() < limit;
            },
            [&] { return !model.session().notes().empty() && !model.working(); });
        if (!built || !search.error().isEmpty()) {
            std::printf("the index was not built: %s\n", search.error().toStdString().c_str());
            return 1;
        }
        searchShare.push_back(application.searchLongest);
        const double longestEvent = application.longest;
        const std::string longestWhat = application.what;
        fromStart.push_back(gaps.all);
        fromList.push_back(gaps.marked ? gaps.sinceMark : gaps.all);
        building.push_back(millis(*built - started));
        idle.push_back(gapsWhile([until = Clock::now() + std::chrono::seconds(2)] { return Clock::now() < until; },
            [] { return false; })
                           .all);
        if (run == kStarts - 1) {
            for (int edit = 0; edit < 5; ++edit) {
                const std::string word = "Handnotiz" + std::to_string(edit) + "x";
                const auto log = root / ("客户/c" + std::to_string(edit)) / "01-开发日志.md";
                std::string text;
                {
                    std::ifstream in(log);
                    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                }
                search.setQuery(QString::fromStdString(word));
                search.searchNow();
                const auto saved = Clock::now();
                {
                    std::ofstream out(log, std::ios::trunc);
                    out << text << "\n## 手工补记\n\n" << word << "\n";
                }
                std::optional<Clock::time_point> found;
                gapsWhile(
                    [&] {
                        if (!found && !search.groups().empty()) {
                            found = Clock::now();
                        }
                        return !found && Clock::now() < saved + std::chrono::seconds(10);
                    },
                    [] { return false; });
                edits.push_back(found ? millis(*found - saved) : -1);
                search.clear();
            }
        }
        std::printf("start %d: index built after %.0f ms, longest UI gap %.1f ms (%.1f ms after the list; longest event "
                    "%.1f ms, %s)  [%s]\n",
            run + 1, building.back(), fromStart.back(), fromList.back(), longestEvent, longestWhat.c_str(),
            load().c_str());
        std::fflush(stdout);
    }
    report("longest UI gap, start until the index is built", fromStart, "(goal <= 50 ms)");
    report("longest UI gap, list shown until the index is built", fromList, "(goal <= 50 ms)");
    report("longest UI event of the search itself", searchShare, "(goal <= 50 ms)");
    report("index built, from the start", building, "");
    report("idle floor, longest gap of a 1 ms timer", idle, "");
    report("hand edit saved until the search finds its word", edits, "(goal <= 1000 ms; -1: not found in 10 s)");
    std::printf("end: %s\n", load().c_str());
    return 0;
}
