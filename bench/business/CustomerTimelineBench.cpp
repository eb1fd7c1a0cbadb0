// The customer page's reading on the large workspace of the store benchmarks
// (2,000 customers, each log holding five archive blocks as the archive writes
// them): every customer's summary row (what the page reads when it opens and
// on each refresh while shown), the customer scan alone for comparison, and
// the story of one customer whose log holds 300 archives.
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/LargeWorkspace.h"
#include "core/business/BusinessStore.h"
#include "core/business/CustomerTimeline.h"

using namespace corvantile;
using namespace corvantile::bench;

namespace {

// One log block for event `i`, in the archive's exact form.
std::string block(int i)
{
    // The note and proposal ids come from the first 32 characters of a digest of `i`, so the same
    // `i` always yields the same block.
    const std::string note = sha256("note" + std::to_string(i)).substr(0, 32);
    const std::string proposal = sha256("proposal" + std::to_string(i)).substr(0, 32);
    // The entry name appears in both the opening and the closing marker, so the pair must carry
    // the same `entry`.
    const std::string entry = note + "-" + proposal + "-0";
    char day[16];
    // For i = 13 this gives "2010-02-14" (10 + 13/300 = 10, 1 + 13%12 = 2, 1 + 13%28 = 14).
    // Capping the day at 28 keeps every month valid.
    std::snprintf(day, sizeof day, "20%02d-%02d-%02d", 10 + i / 300, 1 + i % 12, 1 + i % 28);
    Record event = {{"Summary", "客户询价 500 台，要求 30 天交货"}, {"Source", "电话"}, {"EventDate", day},
        {"Project", "一期"}, {"Contact", "王经理"}, {"Facts", Json::array({"需要 500 台", "交期 30 天"})},
        {"Judgments", Json::array({"意向较强"})}, {"TeamOpinions", Json::array()},
        {"OpenQuestions", Json::array({"付款方式？"})}, {"NextAction", "寄样品"}, {"Owner", "我"}, {"DueDate", day}};
    // Each block ends with a blank line, so blocks can be joined one after another.
    return "<!-- corvantile-dynamic:" + entry + " -->\n## 客户动态\n\n录入：" + std::string(day)
        + "T08:00:00.000Z；动态ID：" + note + "；归档方案：" + proposal + "\n\n" + BusinessStore::details(event)
        + "\n原始输入（用户记录）：\n> 客户来电询价\n补充说明：\n> \n原始条目：`.corvantile/customer-inbox/notes/" + note
        + ".json`\n<!-- /corvantile-dynamic:" + entry + " -->\n\n";
}

struct Scene {
    LargeWorkspace workspace;
    std::string busyId;
};

Scene& scene()
{
    // The scene is built on the first call and shared by every benchmark after that.
    static std::unique_ptr<Scene> made;
    if (!made) {
        made = std::make_unique<Scene>();
        std::string five;
        for (int i = 0; i < 5; ++i) {
            five += block(i);
        }
        // Every customer's log gets blocks 0 to 4, followed by the "# 日志" heading.
        for (const auto& folder : made->workspace.customerFolders) {
            testing::writeFile(made->workspace.dir / onDisk(folder) / "01-开发日志.md", five + "# 日志\n");
        }
        std::string many;
        // Blocks are appended from 299 down to 0.
        for (int i = 299; i >= 0; --i) {
            many += block(i);
        }
        const std::string busy = made->workspace.customerFolders.front();
        // This overwrites the five-block log written above for the first customer.
        testing::writeFile(made->workspace.dir / onDisk(busy) / "01-开发日志.md", many + "# 日志\n");
        // The first 24 characters of the digest of the lowercased folder name give the id passed
        // to customerStory.
        made->busyId = sha256(lowercased(busy)).substr(0, 24);
    }
    return *made;
}

void summaries(benchmark::State& state)
{
    // The store is built outside the loop, so only the reading is timed.
    const BusinessStore store(scene().workspace.dir.path());
    std::size_t rows = 0;
    for (auto _ : state) {
        // Only the last iteration's count is kept for the counter.
        rows = customerSummaries(store, "2024-03-01").size();
    }
    state.counters["customers"] = static_cast<double>(rows);
}

void scanAlone(benchmark::State& state)
{
    const BusinessStore store(scene().workspace.dir.path());
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.customers());
    }
}

void storyOf300(benchmark::State& state)
{
    const BusinessStore store(scene().workspace.dir.path());
    std::size_t entries = 0;
    for (auto _ : state) {
        entries = customerStory(store, scene().busyId).entries.size();
    }
    state.counters["entries"] = static_cast<double>(entries);
}

void readBlocksOf300(benchmark::State& state)
{
    // The text is built in memory before timing, so this measures parsing alone, without reading
    // files.
    std::string many;
    for (int i = 299; i >= 0; --i) {
        many += block(i);
    }
    std::size_t entries = 0;
    for (auto _ : state) {
        entries = readArchiveBlocks(many, "log").entries.size();
    }
    state.counters["entries"] = static_cast<double>(entries);
}

} // namespace

BENCHMARK(summaries)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(scanAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(storyOf300)->Unit(benchmark::kMillisecond)->Iterations(3);
// No fixed iteration count here, so the library decides how many runs to make.
BENCHMARK(readBlocksOf300)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
