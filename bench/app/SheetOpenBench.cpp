// Opening the review sheet on the large workspace of the store benchmarks
// (2,000 customers in 12,000 folders unless told):
//   - the UI thread's time to build and show the sheet of a proposal and of a
//     decision request (min / median / max of 10 openings), and the longest
//     the UI thread goes without running a 1 ms timer until the customer
//     details, read on a worker, are shown;
//   - beside it, the floor the sheet used to pay on the UI thread: the same
//     customer look-ups (scan of the customers, the request's context, the
//     archive preview) made directly.
//   - the idle floor: the longest gap of the same timer with nothing to do.
// Prints one line per figure; the goal (≤ 100 ms UI freeze) is printed beside
// them, not checked.
//   app_sheet_open [customers]   (QT_QPA_PLATFORM=offscreen)
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/model/AppModel.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/UserQuestions.h"
#include "app/screens/Widgets.h"
#include "app/screens/WorkDetailSheet.h"
#include "bench/LargeWorkspace.h"
#include "bench/app/BenchEnvironment.h"
#include "core/business/BusinessStore.h"
#include "tests/support/TempDir.h"

using namespace corvantile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kOpenings = 10;

double millis(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

void report(const char* what, std::vector<double> values, const char* goal)
{
    std::sort(values.begin(), values.end());
    std::printf("%-52s min %7.1f  median %7.1f  max %7.1f ms   %s\n", what, values.front(), values[values.size() / 2],
        values.back(), goal);
}

// The longest gap between two ticks of a 1 ms timer while `busy()` holds,
// running the UI thread's events meanwhile: how long the UI thread was held.
template <class Busy>
double longestGapWhile(Busy busy)
{
    double longest = 0;
    auto last = Clock::now();
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, millis(now - last));
        last = now;
    });
    tick.start();
    while (busy()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    QCoreApplication::processEvents();
    return std::max(longest, millis(Clock::now() - last));
}

class NoQuestions : public UserQuestions {
public:
    int alert(const QString&, const QString&, const QStringList&) override { return -1; }
    std::optional<QString> chooseFolder(const QString&, const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<QString> chooseFile(const QString&, const QString&) override { return std::nullopt; }
    bool open(const QUrl&) override { return false; }
    void copy(const QString&) override { }
    bool startDetached(const QString&, const QStringList&) override { return false; }
    void quit() override { }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const std::size_t customers = argc > 1 ? std::stoul(argv[1]) : 2000;
    const auto started = Clock::now();
    bench::LargeWorkspace workspace(customers);
    const std::filesystem::path root = workspace.dir.path();
    const BusinessStore store(root);
    std::vector<std::string> customerIds;
    for (const auto& customer : store.customers()) {
        customerIds.push_back(string(customer, "Id"));
    }
    // A proposal naming three customers, as the assistant submits it.
    Json events = Json::array();
    for (int i = 0; i < 3; ++i) {
        const std::string& id = customerIds[static_cast<std::size_t>(i) * 613 % customerIds.size()];
        Record event = bench::sampleProposal(id, true)["Events"][0];
        event["Project"] = "项目" + std::to_string(i);
        event["ContextVersion"] = store.context(id)["ContextVersion"];
        events.push_back(event);
    }
    const std::string noteID = string(store.add("客户来电，约下周寄样"), "Id");
    const Record note = store.propose(
        noteID, 1, Record { { "Summary", "整理" }, { "Questions", Json::array() }, { "Events", events } });
    const std::string proposalID = note["Proposal"]["Id"];
    const Record context = store.context(customerIds[17]);
    const Record ticket = store.submitDecision(Record { { "Kind", "prepare" }, { "Title", "是否下调报价" },
        { "CustomerId", customerIds[17] }, { "ContextVersion", context["ContextVersion"] },
        { "Question", "客户要求降价 5%" }, { "Recommendation", "维持原价" },
        { "Sources", Json::array({ context["Documents"][0]["Path"] }) }, { "RequestId", uuid() } });
    const std::string ticketID = string(ticket, "Id");
    std::printf("workspace: %zu customers, made in %.1f s\n", customerIds.size(),
        std::chrono::duration<double>(Clock::now() - started).count());

    testing::TempDir folders;
    std::filesystem::create_directories(folders / "work/Resources");
    std::filesystem::create_directories(folders / "home");
    for (const char* payload : { CORVANTILE_SOURCE_PAYLOAD, CORVANTILE_GENERATED_PAYLOAD }) {
        // Copied, not linked: the program's store refuses links.
        std::filesystem::copy(payload, folders / "work/Resources", std::filesystem::copy_options::recursive);
    }
    AppEnvironment environment = bench::benchEnvironment(folders.path(), root);
    NoQuestions questions;
    AppModel model(std::move(environment), questions);
    if (!model.session().workspace()) {
        std::printf("the workspace did not open: %s\n", model.message().toStdString().c_str());
        return 1;
    }

    // The floor: what the sheet used to do on the UI thread when it opened.
    std::vector<double> oldNote;
    std::vector<double> oldTicket;
    for (int i = 0; i < 3; ++i) {
        auto at = Clock::now();
        const BusinessStore opened(root);
        (void)opened.customers();
        try {
            (void)opened.preview(noteID, proposalID);
        } catch (...) {
        }
        oldNote.push_back(millis(Clock::now() - at));
        at = Clock::now();
        (void)BusinessStore(root).context(customerIds[17]);
        oldTicket.push_back(millis(Clock::now() - at));
    }

    {
        // In the program the workbench has painted Chinese text before any
        // sheet opens, so its fonts are loaded by then.
        QWidget shown;
        widgets::storedLabel(QStringLiteral("客户来电，约下周寄样 Müller"), &shown);
        shown.show();
        (void)shown.grab();
    }
    for (const auto& [kind, id] : { std::pair { "note", noteID }, std::pair { "ticket", ticketID } }) {
        std::vector<double> opening;
        std::vector<double> stall;
        std::vector<double> ready;
        for (int i = 0; i < kOpenings; ++i) {
            auto at = Clock::now();
            WorkDetailSheet sheet(model.session(), QString::fromLatin1(kind), QString::fromStdString(id));
            sheet.show();
            QCoreApplication::processEvents();
            opening.push_back(millis(Clock::now() - at));
            // How long the UI thread was held until the details show.
            const double longest = longestGapWhile([&] { return !sheet.detail().detailsReady(); });
            ready.push_back(millis(Clock::now() - at));
            stall.push_back(longest);
        }
        const std::string label = std::string(kind) == "note" ? "proposal sheet" : "decision request sheet";
        report((label + ": UI thread, build and show").c_str(), opening, "goal <= 100 ms");
        report((label + ": longest UI stall until details").c_str(), stall, "goal <= 100 ms");
        report((label + ": details shown after").c_str(), ready, "(worker)");
    }
    // The floor: the same timer's longest gap while the UI thread has nothing to do.
    std::vector<double> idle;
    for (int i = 0; i < kOpenings; ++i) {
        const auto until = Clock::now() + std::chrono::milliseconds(200);
        idle.push_back(longestGapWhile([&] { return Clock::now() < until; }));
    }
    report("floor: longest UI gap with nothing to do (200 ms)", idle, "(idle)");
    report("floor, before: customer scan + preview on UI thread", oldNote, "(what a proposal sheet froze)");
    report("floor, before: request context on UI thread", oldTicket, "(what a request sheet froze)");
    return 0;
}
