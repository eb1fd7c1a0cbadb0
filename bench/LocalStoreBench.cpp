#include <benchmark/benchmark.h>

#include "core/foundation/LocalStore.h"
#include "tests/support/TempDir.h"

using namespace corvantile;

// One atomic, synchronised write followed by a confined read of the same file.
static void LocalStoreWriteRead(benchmark::State& state)
{
    testing::TempDir dir;
    LocalStore store(dir.path());
    std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        store.write("a/b/record.json", data);
        auto back = store.read("a/b/record.json", data.size());
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(LocalStoreWriteRead)->Arg(4 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

// Read alone, to separate the cost of fsync from the cost of confinement.
static void LocalStoreRead(benchmark::State& state)
{
    testing::TempDir dir;
    LocalStore store(dir.path());
    std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    store.write("a/b/record.json", data);
    for (auto _ : state) {
        auto back = store.read("a/b/record.json", data.size());
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(LocalStoreRead)->Arg(4 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
