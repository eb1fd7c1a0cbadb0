#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/LargeWorkspace.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"
#include "tests/support/TempDir.h"

using namespace corvantile;
using namespace corvantile::bench;
using Clock = std::chrono::steady_clock;

namespace {

LargeWorkspace& large()
{
    static LargeWorkspace workspace;
    return workspace;
}

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The scan against GNU find looking for the state cards on the same tree, both
// timed in the same run; `ratio` is scan time over find time.
void CustomersVersusFind(benchmark::State& state)
{
    LargeWorkspace& workspace = large();
    BusinessStore store(workspace.dir.path());
    const std::string command = "find '" + workspace.dir.path().string() + "' -name 05-状态卡.md > /dev/null";
    double scanTotal = 0;
    double findTotal = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto customers = store.customers();
        double scan = seconds(start);
        benchmark::DoNotOptimize(customers);
        if (customers.size() != 2000) {
            state.SkipWithError("unexpected customer count");
            break;
        }
        start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("find failed");
            break;
        }
        findTotal += seconds(start);
        scanTotal += scan;
        state.SetIterationTime(scan);
    }
    state.counters["find_ms"] = findTotal * 1000 / static_cast<double>(state.iterations());
    state.counters["scan_ms"] = scanTotal * 1000 / static_cast<double>(state.iterations());
    state.counters["ratio"] = scanTotal / findTotal;
}
BENCHMARK(CustomersVersusFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// context() of a customer whose four files hold 100,000 UTF-16 code units.
void Context(benchmark::State& state)
{
    testing::TempDir dir;
    const std::string chinese = "客户来电询问报价，并确认交期。";
    std::string text;
    while (utf16Length(text) + 15 <= 25000) {
        text += chinese;
    }
    text += std::string(static_cast<std::size_t>(25000 - utf16Length(text)), 'a');
    for (const char* name : {"01-开发日志.md", "05-状态卡.md", "00-客户总览.md", "00-客户档案.md"}) {
        testing::writeFile(dir / "甲" / name, text);
    }
    BusinessStore store(dir.path());
    const std::string id = sha256("甲").substr(0, 24);
    for (auto _ : state) {
        auto context = store.context(id);
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(Context)->Unit(benchmark::kMillisecond);

// notes() over 3,000 notes, each carrying a proposal.
void Notes(benchmark::State& state)
{
    testing::TempDir dir;
    writeNotes(dir.path(), 3000, 0, {std::string(24, 'a')});
    BusinessStore store(dir.path());
    for (auto _ : state) {
        auto notes = store.notes();
        benchmark::DoNotOptimize(notes);
    }
}
BENCHMARK(Notes)->Unit(benchmark::kMillisecond);

// actions() with 500 applied notes in the large workspace, against one
// customers() scan plus the notes listing; `ratio` is actions over that sum.
void ActionsVersusScanAndNotes(benchmark::State& state)
{
    LargeWorkspace& workspace = large();
    std::vector<std::string> ids;
    for (const auto& folder : workspace.customerFolders) {
        ids.push_back(sha256(lowercased(folder)).substr(0, 24));
    }
    auto notesDir = workspace.dir / ".corvantile/customer-inbox/notes";
    std::filesystem::remove_all(notesDir);
    writeNotes(workspace.dir.path(), 500, 500, ids);
    BusinessStore store(workspace.dir.path());
    double actionsTotal = 0;
    double baseTotal = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto actions = store.actions();
        double took = seconds(start);
        benchmark::DoNotOptimize(actions);
        if (actions.size() != 500) {
            state.SkipWithError("unexpected reminder count");
            break;
        }
        start = Clock::now();
        auto customers = store.customers();
        auto notes = store.notes();
        baseTotal += seconds(start);
        benchmark::DoNotOptimize(customers);
        benchmark::DoNotOptimize(notes);
        actionsTotal += took;
        state.SetIterationTime(took);
    }
    std::filesystem::remove_all(notesDir);
    state.counters["ratio"] = actionsTotal / baseTotal;
}
BENCHMARK(ActionsVersusScanAndNotes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

const char* kArchiveFiles[] = {"01-开发日志.md", "05-状态卡.md", "00-客户总览.md"};

// apply() of a 3-file archive (log, state card, overview), each file as large as
// the context limit lets one customer's three files be (about 97 KiB of Chinese
// text each); the note is proposed afresh before every timed apply.
void ApplyArchive(benchmark::State& state)
{
    testing::TempDir dir;
    std::string text;
    while (utf16Length(text) + 15 <= 33000) {
        text += "客户来电询问报价，并确认交期。";
    }
    for (const char* name : kArchiveFiles) {
        testing::writeFile(dir / "甲" / name, text);
    }
    BusinessStore store(dir.path());
    const std::string customerId = sha256("甲").substr(0, 24);
    for (auto _ : state) {
        state.PauseTiming();
        // A clean inbox each time, so the recovery that runs first stays constant.
        std::filesystem::remove_all(dir / ".corvantile");
        for (const char* name : kArchiveFiles) {
            testing::writeFile(dir / "甲" / name, text);
        }
        Record context = store.context(customerId);
        Record event = {{"CustomerId", customerId}, {"ContextVersion", context["ContextVersion"]}, {"Summary", "询价"},
            {"Source", "电话"}, {"Facts", Json::array({"500 台"})}, {"Judgments", Json::array()},
            {"TeamOpinions", Json::array()}, {"OpenQuestions", Json::array()}};
        Record note = store.add("客户来电");
        note = store.propose(note["Id"], 1,
            Record{{"Summary", "整理"}, {"Questions", Json::array()}, {"Events", Json::array({event})}});
        state.ResumeTiming();
        store.apply(note["Id"], note["Proposal"]["Id"]);
    }
    state.counters["file_KiB"] = static_cast<double>(text.size()) / 1024;
}
BENCHMARK(ApplyArchive)->Unit(benchmark::kMillisecond);

// The transaction alone over three files of 200 KiB each: receipt, guarded
// writes, final receipt (what apply adds on top is reading and rendering).
void TransactThreeFiles(benchmark::State& state)
{
    testing::TempDir dir;
    const std::string old(200 * 1024, 'a');
    const std::string updated = "<!-- block -->\n" + old;
    BusinessStore store(dir.path());
    for (auto _ : state) {
        state.PauseTiming();
        Json writes = Json::array();
        FileMap changes;
        for (const char* name : kArchiveFiles) {
            testing::writeFile(dir / "甲" / name, old);
            std::string relative = std::string("甲\\") + name;
            writes.push_back({{"Relative", relative}, {"Before", ""}, {"BeforeHash", sha256(old)},
                {"AfterHash", sha256(updated)}, {"Block", "<!-- block -->\n"}, {"Existed", true}});
            changes[relative] = updated;
        }
        Record receipt = {{"Id", uuid()}, {"NoteId", uuid()}, {"ProposalId", uuid()}, {"At", stamp()},
            {"Status", "prepared"}, {"Error", ""}, {"Operation", "apply"}, {"ParentReceiptId", ""},
            {"Writes", std::move(writes)}};
        state.ResumeTiming();
        store.locked(BusinessStore::kInbox, [&] { return store.transact(receipt, changes); });
        state.PauseTiming();
        std::filesystem::remove_all(dir / ".corvantile/customer-inbox/receipts");
        state.ResumeTiming();
    }
}
BENCHMARK(TransactThreeFiles)->Unit(benchmark::kMillisecond);

// Approving one event in the 2,000-customer workspace: as a fresh operation,
// which scans every folder for the customer, and with the scan the review
// sheet made while it showed the preview, which looks at one folder again.
void ApplyInLargeWorkspace(benchmark::State& state)
{
    LargeWorkspace& workspace = large();
    BusinessStore store(workspace.dir.path());
    const std::vector<Record> known = store.customers();
    const Record& customer = known.at(known.size() / 2);
    const bool withScan = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        const Record context = store.context(customer["Id"]);
        Record event = {{"CustomerId", customer["Id"]}, {"ContextVersion", context["ContextVersion"]},
            {"Summary", "询价"}, {"Source", "电话"}, {"Facts", Json::array({"500 台"})}, {"Judgments", Json::array()},
            {"TeamOpinions", Json::array()}, {"OpenQuestions", Json::array()}};
        Record note = store.add("客户来电");
        note = store.propose(note["Id"], 1,
            Record{{"Summary", "整理"}, {"Questions", Json::array()}, {"Events", Json::array({event})}});
        state.ResumeTiming();
        if (withScan) {
            store.apply(note["Id"], note["Proposal"]["Id"], {customer});
        } else {
            store.apply(note["Id"], note["Proposal"]["Id"]);
        }
        state.PauseTiming();
        store.undo(note["Id"]);
        state.ResumeTiming();
    }
    state.SetLabel(withScan ? "with the sheet's scan" : "fresh");
}
BENCHMARK(ApplyInLargeWorkspace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// recover() over 3,000 settled receipts and their notes: the cost every
// clarify, apply and undo pays first.
void RecoverSettled(benchmark::State& state)
{
    testing::TempDir dir;
    for (int i = 0; i < 3000; ++i) {
        std::string noteId = uuid();
        std::string receiptId = uuid();
        std::string proposalId = uuid();
        Record receipt = {{"Id", receiptId}, {"NoteId", noteId}, {"ProposalId", proposalId}, {"At", stamp()},
            {"Status", "applied"}, {"Error", ""}, {"Operation", "apply"}, {"ParentReceiptId", ""},
            {"Writes", Json::array({{{"Relative", "甲\\01-开发日志.md"}, {"Before", "IyDml6Xlv5cK"},
                {"BeforeHash", sha256("x")}, {"AfterHash", sha256("y")}, {"Block", "block"}, {"Existed", true}}})}};
        Record note = {{"Schema", 1}, {"Revision", 1}, {"Id", noteId}, {"Text", "客户来电"}, {"CreatedAt", stamp()},
            {"UpdatedAt", stamp()}, {"Status", "applied"}, {"Clarification", ""}, {"LastError", ""},
            {"DecisionFeedback", ""}, {"Proposal", sampleProposal(std::string(24, 'a'), true)}, {"Receipt", receipt}};
        note["Proposal"]["Id"] = proposalId;
        testing::writeFile(dir / ".corvantile/customer-inbox/receipts" / (receiptId + ".json"), jsonData(receipt));
        testing::writeFile(dir / ".corvantile/customer-inbox/notes" / (noteId + ".json"), jsonData(note));
    }
    BusinessStore store(dir.path());
    for (auto _ : state) {
        store.recover();
    }
}
BENCHMARK(RecoverSettled)->Unit(benchmark::kMillisecond);

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

Spread spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

// What the same bytes cost to put on disk with nothing else around them: each
// file written whole to a new name, synchronised and renamed into place.
double writeAndSyncFloor(const std::filesystem::path& folder, const std::vector<std::string>& contents)
{
    auto start = Clock::now();
    for (std::size_t i = 0; i < contents.size(); ++i) {
        auto file = folder / ("floor-" + std::to_string(i) + ".tmp");
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, contents[i].data(), contents[i].size()) != static_cast<ssize_t>(contents[i].size())
            || ::fsync(fd) != 0) {
            throw std::runtime_error("floor write failed");
        }
        ::close(fd);
        std::filesystem::rename(file, folder / ("floor-" + std::to_string(i) + ".md"));
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
    return seconds(start);
}

// Approve and undo of one 3-file archive (about 94 KB each), 200 cycles on one
// workspace, so every cycle leaves its receipts and its note behind: the first
// ten and the last ten cycles show whether history slows a transaction down.
// The floor writes the bytes of the same cycle (archive written, then the
// previous text) with write + fsync + rename, in the same run. The stored floor
// writes, the same way, every byte the operation keeps: receipts and note too.
void ApproveUndoCycles(benchmark::State& state)
{
    // CORVANTILE_BENCH_CYCLES shortens the run where history makes each cycle slow.
    const char* asked = std::getenv("CORVANTILE_BENCH_CYCLES");
    const int kCycles = asked ? std::max(20, std::atoi(asked)) : 200;
    testing::TempDir dir;
    std::string text;
    while (text.size() + 45 <= 94 * 1024) {
        text += "客户来电询问报价，并确认交期。";
    }
    for (const char* name : kArchiveFiles) {
        testing::writeFile(dir / "甲" / name, text);
    }
    std::filesystem::create_directories(dir / "floor");
    BusinessStore store(dir.path());
    const std::string customerId = sha256("甲").substr(0, 24);
    std::vector<double> apply, undo, applyFloor, undoFloor, applyStoredFloor, undoStoredFloor;
    for (auto _ : state) {
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            Record context = store.context(customerId);
            Record event = {{"CustomerId", customerId}, {"ContextVersion", context["ContextVersion"]},
                {"Summary", "询价 " + std::to_string(cycle)}, {"Source", "电话"}, {"Facts", Json::array({"500 台"})},
                {"Judgments", Json::array()}, {"TeamOpinions", Json::array()}, {"OpenQuestions", Json::array()}};
            Record note = store.add("客户来电");
            note = store.propose(note["Id"], 1,
                Record{{"Summary", "整理"}, {"Questions", Json::array()}, {"Events", Json::array({event})}});
            auto start = Clock::now();
            store.apply(note["Id"], note["Proposal"]["Id"]);
            apply.push_back(seconds(start));
            std::vector<std::string> written;
            for (const char* name : kArchiveFiles) {
                written.push_back(testing::readFile(dir / "甲" / name));
            }
            applyFloor.push_back(writeAndSyncFloor(dir / "floor", written));
            const auto inbox = dir / ".corvantile/customer-inbox";
            const std::string noteId = note["Id"];
            const std::string archiveReceipt
                = testing::readFile(inbox / "receipts" / (store.note(noteId)["Receipt"]["Id"].get<std::string>() + ".json"));
            // Everything the archive stores: its receipt twice (prepared, then
            // applied), the files, and the note carrying the receipt.
            std::vector<std::string> stored = {archiveReceipt};
            stored.insert(stored.end(), written.begin(), written.end());
            stored.push_back(archiveReceipt);
            stored.push_back(testing::readFile(inbox / "notes" / (noteId + ".json")));
            applyStoredFloor.push_back(writeAndSyncFloor(dir / "floor", stored));
            const auto names = [&] {
                std::set<std::filesystem::path> found;
                for (const auto& entry : std::filesystem::directory_iterator(inbox / "receipts")) {
                    found.insert(entry.path());
                }
                return found;
            };
            const std::set<std::filesystem::path> receiptsBefore = names();
            start = Clock::now();
            store.undo(note["Id"]);
            undo.push_back(seconds(start));
            undoFloor.push_back(writeAndSyncFloor(dir / "floor", {text, text, text}));
            // The undo's receipt twice, the files, the archive's receipt
            // marked undone, and the note.
            std::string undoReceipt;
            for (const auto& path : names()) {
                if (receiptsBefore.count(path) == 0) {
                    undoReceipt = testing::readFile(path);
                }
            }
            stored = {undoReceipt, text, text, text, undoReceipt, archiveReceipt,
                testing::readFile(inbox / "notes" / (noteId + ".json"))};
            undoStoredFloor.push_back(writeAndSyncFloor(dir / "floor", stored));
            std::fprintf(stderr, "cycle %d: apply %.1f ms, undo %.1f ms, floor %.1f / %.1f ms, stored floor %.1f / %.1f ms\n",
                cycle + 1, apply.back() * 1000, undo.back() * 1000, applyFloor.back() * 1000, undoFloor.back() * 1000,
                applyStoredFloor.back() * 1000, undoStoredFloor.back() * 1000);
        }
    }
    auto report = [&](const char* name, const std::vector<double>& values) {
        const std::vector<double> first(values.begin(), values.begin() + 10);
        const std::vector<double> last(values.end() - 10, values.end());
        for (auto [part, slice] : {std::pair{"first10", first}, std::pair{"last10", last}}) {
            Spread s = spread(slice);
            state.counters[std::string(name) + "_" + part + "_min_ms"] = s.min * 1000;
            state.counters[std::string(name) + "_" + part + "_med_ms"] = s.median * 1000;
            state.counters[std::string(name) + "_" + part + "_max_ms"] = s.max * 1000;
        }
    };
    report("apply", apply);
    report("undo", undo);
    report("apply_floor", applyFloor);
    report("undo_floor", undoFloor);
    report("apply_stored_floor", applyStoredFloor);
    report("undo_stored_floor", undoStoredFloor);
    state.counters["file_KB"] = static_cast<double>(text.size()) / 1000;
}
BENCHMARK(ApproveUndoCycles)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
