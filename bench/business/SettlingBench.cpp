// Settling a workspace with ten years of history: the first run, how long the
// inbox queue is held at a stretch while it runs (what a write of the program
// would find busy), and the listing cost afterwards against a workspace that
// only ever held the active records.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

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

// The first run on ten years. Meanwhile a second thread keeps trying the inbox
// lock as the program's writes would and records the longest stretch it stayed busy.
void FirstSettlingRun(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        settled() = std::make_unique<TenYearWorkspace>();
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
        state.counters["moved"] = static_cast<double>(summary.moved);
        state.counters["run_ms"] = total;
        state.counters["longest_lock_hold_ms"] = longest;
        std::fprintf(stderr, "settle: %s in %.0f ms, longest inbox hold %.1f ms (%zu probes refused)\n",
            BusinessStore::summaryText(summary).c_str(), total, longest, refused);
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
