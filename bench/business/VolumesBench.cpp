// The check for long customer files that the workbench runs on every refresh,
// on the large workspace of the store benchmarks (2,000 customers, each log
// about 20,000 UTF-16 units in 55 KB; one customer in a hundred over the
// threshold): first look (every file that could pass the threshold read),
// later looks (only changed files read), and the customer scan the check is
// given, for comparison. `reads` counts the files read.
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/LargeWorkspace.h"
#include "core/business/BusinessStore.h"

using namespace corvantile;
using namespace corvantile::bench;

namespace {

struct Scene {
    LargeWorkspace workspace;
    std::vector<Record> customers;
};

Scene& scene()
{
    static std::unique_ptr<Scene> made;
    if (!made) {
        made = std::make_unique<Scene>();
        std::string filler;
        for (int i = 0; i < 2000; ++i) {
            filler += "档";
        }
        std::size_t k = 0;
        for (const auto& folder : made->workspace.customerFolders) {
            const int blocks = k++ % 100 == 0 ? 40 : 9;
            std::string log;
            for (int i = blocks - 1; i >= 0; --i) {
                const std::string entry = "e" + std::to_string(i);
                log += "<!-- corvantile-dynamic:" + entry + " -->\n## 客户动态\n\n录入：" + std::to_string(2016 + i / 4)
                    + "-03-01T10:00:00+08:00；动态ID：" + entry + "\n\n" + filler + "\n<!-- /corvantile-dynamic:"
                    + entry + " -->\n\n";
            }
            testing::writeFile(made->workspace.dir / onDisk(folder) / "01-开发日志.md", log + "# 日志\n");
        }
        made->customers = BusinessStore(made->workspace.dir.path()).customers();
    }
    return *made;
}

void firstLook(benchmark::State& state)
{
    Scene& s = scene();
    const BusinessStore store(s.workspace.dir.path());
    std::size_t due = 0;
    std::size_t reads = 0;
    for (auto _ : state) {
        BusinessStore::VolumeCache cache;
        due = store.customersDue(s.customers, &cache).size();
        reads = cache.reads;
    }
    state.counters["due"] = static_cast<double>(due);
    state.counters["reads"] = static_cast<double>(reads);
}

void laterLook(benchmark::State& state)
{
    Scene& s = scene();
    const BusinessStore store(s.workspace.dir.path());
    BusinessStore::VolumeCache cache;
    (void)store.customersDue(s.customers, &cache);
    const std::size_t reads = cache.reads;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.customersDue(s.customers, &cache));
    }
    state.counters["reads"] = static_cast<double>(cache.reads - reads);
}

void customerScan(benchmark::State& state)
{
    Scene& s = scene();
    const BusinessStore store(s.workspace.dir.path());
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.customers());
    }
}

} // namespace

BENCHMARK(firstLook)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(laterLook)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(customerScan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
