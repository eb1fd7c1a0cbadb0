// Settling a workspace with ten years of history: the first run against two
// floors that move the very same records in copies of the workspace (one
// rename each, every folder synchronised after each rename, or once per 500
// renames), how long the inbox queue is held at a stretch while it runs (what
// a write of the program would find busy), and the listing cost afterwards
// against a workspace that only ever held the active records.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/LargeWorkspace.h"
#include "core/assistant/ToolHandlers.h"
#include "core/business/BusinessMessages.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/NativeError.h"

using namespace corvantile;
using namespace corvantile::bench;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<TenYearWorkspace>& settled()
{
    static std::unique_ptr<TenYearWorkspace> workspace;
    return workspace;
}

TenYearWorkspace& activeOnly()
{
    static TenYearWorkspace workspace(true);
    return workspace;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

namespace fs = std::filesystem;

// One record a settling run moved: `<kind>/<id>.json` into `<year>`.
struct Moved {
    std::string kind;
    std::string year;
    std::string name;
};

std::vector<Moved> movedRecords(const fs::path& root)
{
    std::vector<Moved> moved;
    for (const auto& year : fs::directory_iterator(root / ".corvantile/archive")) {
        if (!year.is_directory()) {
            continue;
        }
        for (const auto& kind : fs::directory_iterator(year.path())) {
            for (const auto& file : fs::directory_iterator(kind.path())) {
                moved.push_back({kind.path().filename(), year.path().filename(), file.path().filename()});
            }
        }
    }
    return moved;
}

int openFolder(const fs::path& folder)
{
    fs::create_directories(folder);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + folder.string());
    }
    return fd;
}

// The floor: the same records moved by one rename each in a copy of the
// workspace, every folder touched synchronised after `syncEvery` renames (and
// at the end). Nothing is read or decided. Returns the milliseconds it took.
double floorRun(const fs::path& root, const std::vector<Moved>& moved, std::size_t syncEvery)
{
    std::map<fs::path, int> folders;
    auto folder = [&](const fs::path& path) {
        auto it = folders.find(path);
        return it != folders.end() ? it->second : folders.emplace(path, openFolder(path)).first->second;
    };
    const auto start = Clock::now();
    std::set<int> touched;
    auto syncTouched = [&] {
        for (int fd : touched) {
            ::fsync(fd);
        }
        touched.clear();
    };
    std::size_t renamed = 0;
    for (const auto& record : moved) {
        const fs::path from = record.kind == "tickets" ? root / ".corvantile/decisions/tickets"
                                                       : root / ".corvantile/customer-inbox" / record.kind;
        const int source = folder(from);
        const int target = folder(root / ".corvantile/archive" / record.year / record.kind);
        if (::renameat2(source, record.name.c_str(), target, record.name.c_str(), RENAME_NOREPLACE) != 0) {
            throw std::runtime_error("floor rename failed: " + record.name);
        }
        touched.insert(source);
        touched.insert(target);
        if (++renamed % syncEvery == 0) {
            syncTouched();
        }
    }
    syncTouched();
    const double took = ms(Clock::now() - start);
    for (const auto& [path, fd] : folders) {
        ::close(fd);
    }
    return took;
}

// The first run on ten years, then the floors on copies made before it.
// Meanwhile a second thread keeps trying the inbox lock as the program's
// writes would and records the longest stretch it stayed busy.
void FirstSettlingRun(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        settled() = std::make_unique<TenYearWorkspace>();
        corvantile::testing::TempDir eachCopy;
        corvantile::testing::TempDir batchedCopy;
        for (const auto* copy : {&eachCopy, &batchedCopy}) {
            fs::copy(settled()->dir.path(), copy->path(), fs::copy_options::recursive);
        }
        BusinessStore store(settled()->dir.path());
        state.ResumeTiming();
        std::atomic<bool> running = true;
        double longest = 0;
        std::size_t refused = 0;
        std::thread probe([&] {
            BusinessStore other(settled()->dir.path());
            std::optional<Clock::time_point> busySince;
            while (running) {
                try {
                    other.locked(BusinessStore::kInbox, [] {});
                    if (busySince) {
                        longest = std::max(longest, ms(Clock::now() - *busySince));
                        busySince.reset();
                    }
                } catch (const NativeError&) {
                    ++refused;
                    if (!busySince) {
                        busySince = Clock::now();
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto start = Clock::now();
        auto summary = store.settle();
        const double total = ms(Clock::now() - start);
        running = false;
        probe.join();
        state.PauseTiming();
        const std::vector<Moved> moved = movedRecords(settled()->dir.path());
        const double each = floorRun(eachCopy.path(), moved, 1);
        const double batched = floorRun(batchedCopy.path(), moved, 500);
        state.ResumeTiming();
        state.counters["moved"] = static_cast<double>(summary.moved);
        state.counters["run_ms"] = total;
        state.counters["floor_sync_each_ms"] = each;
        state.counters["floor_sync_per_500_ms"] = batched;
        state.counters["run_per_batched_floor"] = total / batched;
        state.counters["longest_lock_hold_ms"] = longest;
        std::fprintf(stderr,
            "settle: %s in %.0f ms, longest inbox hold %.1f ms (%zu probes refused)\n"
            "floors, the same %zu records: %.0f ms synchronising each rename, %.0f ms once per 500 renames; "
            "the run took %.1fx the second\n",
            BusinessStore::summaryText(summary).c_str(), total, longest, refused, moved.size(), each, batched,
            total / batched);
    }
}
BENCHMARK(FirstSettlingRun)->Iterations(1)->Unit(benchmark::kMillisecond);

// What one workbench refresh reads from the store: notes, requests, reminders.
void Refresh(benchmark::State& state, bool afterSettling)
{
    const auto& root = afterSettling ? settled()->dir.path() : activeOnly().dir.path();
    BusinessStore store(root);
    for (auto _ : state) {
        auto notes = store.notes();
        auto tickets = store.tickets();
        auto actions = store.actions();
        benchmark::DoNotOptimize(notes);
        benchmark::DoNotOptimize(tickets);
        benchmark::DoNotOptimize(actions);
        state.counters["notes"] = static_cast<double>(notes.size());
        state.counters["reminders"] = static_cast<double>(actions.size());
    }
}
BENCHMARK_CAPTURE(Refresh, settled_ten_years, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Refresh, active_records_only, false)->Unit(benchmark::kMillisecond);

// The bridge's list_pending_notes, through its tool handler.
void PendingNotes(benchmark::State& state, bool afterSettling)
{
    const auto& root = afterSettling ? settled()->dir.path() : activeOnly().dir.path();
    BusinessStore store(root);
    for (auto _ : state) {
        Record result = runToolHandler(store, "list_pending_notes", Json::object());
        benchmark::DoNotOptimize(result);
        state.counters["shown"] = static_cast<double>(result["notes"].size());
    }
}
BENCHMARK_CAPTURE(PendingNotes, settled_ten_years, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PendingNotes, active_records_only, false)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
