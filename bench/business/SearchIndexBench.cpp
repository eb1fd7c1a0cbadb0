// The search index on the ten-year workspace (bench/LargeWorkspace.h: 36,500
// notes, 500 customers, 8,000 decision requests), settled so the finished
// records sit in the yearly archives, with ten years of dated blocks in every
// customer's log. Prints, each as min / median / max with the load average:
//   - the build from nothing, the index's size against the workspace's;
//   - a full pass with nothing changed (start, and the periodic pass);
//   - the update after one new note and after one hand-edited customer file,
//     of the changed folder alone (what the watcher asks for), and a full
//     pass after one note for comparison;
//   - p50 / p95 of 20 queries (20 hits, as the assistant asks; 200, as the
//     workbench asks; through a read-only connection, as the bridge opens
//     it), next to `grep -rF` over the same files in the same run;
//   - p50 / p95 by query length (one, two, three, six and more characters,
//     and queries of several words), each next to `grep -rF` of the same
//     queries in the same run.
// CORVANTILE_BENCH_KEEP=<folder> keeps the workspace and the index there for a
// look with the sqlite3 shell.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/LargeWorkspace.h"
#include "core/business/BusinessStore.h"
#include "core/business/SearchIndex.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Records.h"
#include "core/foundation/Stamp.h"
#include "tests/support/TempDir.h"

using namespace corvantile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBuilds = 3;
constexpr int kFullPasses = 5;
constexpr int kUpdates = 10;
constexpr int kQueryRounds = 5;
constexpr const char* kNotes = ".corvantile/customer-inbox/notes";

const std::vector<std::string> kWords = {"付款期", "样品", "交期", "报价单", "模具费", "质检报告", "3.1证书", "不锈钢",
    "水槽", "汉堡", "展会", "Zahlungsziel", "Lieferung", "Größe", "Prüfzeugnis", "Müller", "Bestellung", "Muster",
    "Werkzeugkosten", "Rabatt", "payment terms", "sample failed", "container", "FOB Ningbo", "tolerance", "预付款",
    "硬度 HRC 27", "HRC 32", "港口"};

std::string sentence(std::mt19937& random, int words)
{
    std::string text;
    for (int i = 0; i < words; ++i) {
        text += kWords[random() % kWords.size()];
        text += (random() % 3 == 0) ? "，" : " ";
        if (random() % 7 == 0) {
            text += "KA-" + std::to_string(1000 + random() % 9000) + " ";
        }
    }
    return text;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time of this process in ms: on a shared machine the wall clock also
// counts the time other programs had the processor.
double cpu()
{
    return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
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

struct Size {
    std::uintmax_t bytes = 0;
    std::size_t files = 0;
};

Size sizeOf(const fs::path& root)
{
    Size size;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            size.bytes += entry.file_size();
            ++size.files;
        }
    }
    return size;
}

std::string spread(std::vector<double> values, const char* unit = "ms")
{
    if (values.empty()) {
        return "n/a";
    }
    std::sort(values.begin(), values.end());
    char text[128];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f %s", values.front(), values[values.size() / 2], values.back(), unit);
    return text;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

// Ten years of dated blocks in a customer's log, as applied notes leave them.
std::string logOf(std::mt19937& random, int blocks)
{
    std::string text = "# 开发日志\n\n";
    const auto now = std::chrono::system_clock::now();
    for (int b = 0; b < blocks; ++b) {
        const std::string id = sha256(std::to_string(random())).substr(0, 16);
        const auto when = now - std::chrono::hours(24) * static_cast<int>((blocks - b) * 3650 / blocks);
        text += "<!-- corvantile-dynamic:" + id + " -->\n";
        text += "### " + sentence(random, 3) + "\n";
        text += "录入：" + stamp(when) + "；来源：电话\n";
        text += "- " + sentence(random, 12) + "\n- " + sentence(random, 8) + "\n";
        text += "<!-- /corvantile-dynamic:" + id + " -->\n\n";
    }
    return text;
}

} // namespace

int main()
{
    std::printf("start: %s\n", load().c_str());
    std::fflush(stdout);
    const auto madeStart = Clock::now();
    bench::TenYearWorkspace ten;
    const fs::path root = ten.dir.path();
    std::mt19937 random(23);
    for (int c = 0; c < 500; ++c) {
        testing::writeFile(root / ("客户/c" + std::to_string(c)) / "01-开发日志.md", logOf(random, 73));
    }
    BusinessStore business(root);
    const auto settled = business.settle();
    std::printf("workspace made and settled in %.0f s (%zu records moved to the archive)\n",
        ms(Clock::now() - madeStart) / 1000.0, static_cast<std::size_t>(settled.moved));
    std::fflush(stdout);

    testing::TempDir data;
    const char* keep = std::getenv("CORVANTILE_BENCH_KEEP");
    const fs::path dataFolder = keep ? fs::path(keep) / "data" : data.path();
    fs::create_directories(dataFolder);
    const LocalStore dataStore(dataFolder);

    // The build from nothing.
    std::vector<double> build;
    std::vector<double> buildCpu;
    SearchUpdate built;
    for (int run = 0; run < kBuilds; ++run) {
        fs::remove_all(dataFolder / "search-index");
        const double startCpu = cpu();
        const auto start = Clock::now();
        SearchIndex index(dataStore, business.workspace());
        built = index.update(business);
        build.push_back(ms(Clock::now() - start));
        buildCpu.push_back(cpu() - startCpu);
    }
    SearchIndex index(dataStore, business.workspace());
    const Size workspace = sizeOf(root);
    Size indexed;
    for (const auto& folder : built.folders) {
        if (folder == ".corvantile" || folder == ".corvantile/archive") {
            continue; // watched for new folders, nothing of theirs indexed
        }
        for (const auto& entry : fs::directory_iterator(root / folder)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && (name.ends_with(".json") || name.ends_with(".md"))) {
                indexed.bytes += entry.file_size();
                ++indexed.files;
            }
        }
    }
    std::printf("workspace: %.1f MiB in %zu files; the indexed kinds %.1f MiB in %zu files (%zu read)\n",
        static_cast<double>(workspace.bytes) / 1048576.0, workspace.files, static_cast<double>(indexed.bytes) / 1048576.0,
        indexed.files, built.read);
    const double indexBytes = static_cast<double>(fs::file_size(index.file()));
    std::printf("index: %.1f MiB, %.2f of the workspace, %.2f of the indexed files\n", indexBytes / 1048576.0,
        indexBytes / static_cast<double>(workspace.bytes), indexBytes / static_cast<double>(indexed.bytes));
    std::printf("build from nothing: %s (cpu %s)  [%s]\n", spread(build).c_str(), spread(buildCpu).c_str(), load().c_str());
    std::fflush(stdout);

    std::vector<double> idle;
    std::vector<double> idleCpu;
    for (int run = 0; run < kFullPasses; ++run) {
        const double startCpu = cpu();
        const auto start = Clock::now();
        index.update(business);
        idle.push_back(ms(Clock::now() - start));
        idleCpu.push_back(cpu() - startCpu);
    }
    std::printf("full pass, nothing changed: %s (cpu %s)  [%s]\n", spread(idle).c_str(), spread(idleCpu).c_str(), load().c_str());

    // One new note, then its folder alone.
    std::vector<double> oneNote;
    std::vector<double> oneNoteCpu;
    std::vector<double> oneNoteFull;
    std::size_t readNote = 0;
    std::size_t missed = 0;
    for (int run = 0; run < kUpdates + 3; ++run) {
        const Record note = business.add("新的一条：Prüfzeugnis 3.1 für Notiz-" + std::to_string(run) + " bestätigt");
        const double startCpu = cpu();
        const auto start = Clock::now();
        const SearchUpdate update = run < kUpdates ? index.update(business, {kNotes}) : index.update(business);
        (run < kUpdates ? oneNote : oneNoteFull).push_back(ms(Clock::now() - start));
        if (run < kUpdates) {
            oneNoteCpu.push_back(cpu() - startCpu);
            readNote = std::max(readNote, update.read);
        }
        missed += index.search("Notiz-" + std::to_string(run), 5).size() != 1;
    }
    std::printf("update after one note, its folder: %s (cpu %s, at most %zu file read)  [%s]\n", spread(oneNote).c_str(),
        spread(oneNoteCpu).c_str(), readNote, load().c_str());
    std::printf("update after one note, full pass: %s\n", spread(oneNoteFull).c_str());

    // A hand edit of one customer's log, then that folder alone.
    std::vector<double> oneFile;
    for (int run = 0; run < kUpdates; ++run) {
        const fs::path log = root / ("客户/c" + std::to_string(run)) / "01-开发日志.md";
        std::string text;
        {
            std::ifstream in(log);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        testing::writeFile(log, text + "\n## 手工补记\n\n客户确认 Handedit-" + std::to_string(run) + " 已收到。\n");
        const auto start = Clock::now();
        index.update(business, {"客户/c" + std::to_string(run)});
        oneFile.push_back(ms(Clock::now() - start));
        missed += index.search("Handedit-" + std::to_string(run), 5).size() != 1;
    }
    std::printf("update after one hand-edited customer file, its folder: %s%s  [%s]\n", spread(oneFile).c_str(),
        missed ? " (SOME CHANGES NOT FOUND)" : "", load().c_str());
    std::fflush(stdout);

    // Twenty queries as a sales person types them: common words, rare model
    // numbers, German, mixed, two words.
    const std::vector<std::string> queries = {"付款期", "Prüfzeugnis", "KA-2291", "KA-9915", "Werkzeugkosten", "质检报告",
        "sample failed", "FOB Ningbo", "模具费", "Zahlungsziel", "Notiz-7", "不锈钢 水槽", "Größe", "询问报价 36",
        "报价复核", "Müller Rabatt", "按新价格", "汉堡 展会", "Lieferung", "交期 30"};
    auto timeQueries = [&](const SearchIndex& reader, std::size_t limit, std::vector<double>& p50, std::vector<double>& p95,
                           std::vector<double>& all, std::size_t& hits) {
        for (int round = 0; round < kQueryRounds; ++round) {
            std::vector<double> times;
            for (const auto& query : queries) {
                const auto start = Clock::now();
                hits += reader.search(query, limit).size();
                times.push_back(ms(Clock::now() - start));
            }
            p50.push_back(percentile(times, 0.5));
            p95.push_back(percentile(times, 0.95));
            all.insert(all.end(), times.begin(), times.end());
        }
    };
    for (const std::size_t limit : {std::size_t{20}, std::size_t{200}}) {
        std::vector<double> p50, p95, all;
        std::size_t hits = 0;
        timeQueries(index, limit, p50, p95, all, hits);
        std::printf("query, %zu hits at most (%d rounds of 20): p50 %s, p95 %s, each %s (%zu hits a round)  [%s]\n", limit,
            kQueryRounds, spread(p50).c_str(), spread(p95).c_str(), spread(all).c_str(), hits / kQueryRounds, load().c_str());
    }
    {
        const auto start = Clock::now();
        auto reader = SearchIndex::openReadOnly(dataStore, business.workspace());
        const double opened = ms(Clock::now() - start);
        std::vector<double> p50, p95, all;
        std::size_t hits = 0;
        timeQueries(*reader, 20, p50, p95, all, hits);
        std::printf("read-only connection: open %.1f ms; query p50 %s, p95 %s\n", opened, spread(p50).c_str(), spread(p95).c_str());
    }

    // grep over the same files, the query's first word (it knows no AND).
    auto grepTimes = [&](const std::vector<std::string>& asked) {
        std::vector<double> times;
        for (const auto& query : asked) {
            const std::string first = query.substr(0, query.find(' '));
            const std::string command = "grep -rFl -- '" + first + "' '" + root.string() + "' > /dev/null";
            const auto start = Clock::now();
            [[maybe_unused]] const int status = std::system(command.c_str());
            times.push_back(ms(Clock::now() - start));
        }
        return times;
    };
    const std::vector<double> grep = grepTimes(queries);
    std::printf("grep -rF, same 20 queries: p50 %.1f ms, p95 %.1f ms, each %s  [%s]\n", percentile(grep, 0.5),
        percentile(grep, 0.95), spread(grep).c_str(), load().c_str());
    std::fflush(stdout);

    // By query length: common and rare words, Chinese, numbers and Latin.
    struct Length {
        const char* name;
        std::vector<std::string> queries;
    };
    const std::vector<Length> lengths = {
        {"1 character", {"价", "样", "槽", "钢", "期", "港", "模", "鲸", "付", "堡"}},
        {"2 characters", {"样品", "交期", "水槽", "展会", "汉堡", "预付", "报价", "港口", "27", "鲸鱼"}},
        {"3 characters", {"付款期", "报价单", "模具费", "不锈钢", "预付款", "HRC", "询价单", "KA-", "ABC", "鲸鱼肉"}},
        {"6+ characters", {"Prüfzeugnis", "Werkzeugkosten", "Zahlungsziel", "KA-2291", "客户来电，询问", "sample failed",
                              "payment terms", "FOB Ningbo", "Lieferung", "鲸鱼肉的报价单"}},
        {"several words", {"HRC 27", "不锈钢 水槽", "样品 交期", "预付 港口", "价 27", "汉堡 展会", "Müller 样",
                              "HRC 32 付款期", "鲸 27", "交期 30"}},
    };
    // The processor time of each query beside its wall time: on this shared
    // machine the wall time also counts the turns other programs had.
    for (const auto& length : lengths) {
        std::vector<double> times;
        std::vector<double> cpuTimes;
        std::size_t hits = 0;
        for (int round = 0; round < kQueryRounds; ++round) {
            for (const auto& query : length.queries) {
                for (const std::size_t limit : {std::size_t{20}, std::size_t{200}}) {
                    const double startCpu = cpu();
                    const auto start = Clock::now();
                    hits += index.search(query, limit).size();
                    times.push_back(ms(Clock::now() - start));
                    cpuTimes.push_back(cpu() - startCpu);
                }
            }
        }
        const std::vector<double> grepped = grepTimes(length.queries);
        std::printf("query %-13s (20 and 200 hits, %d rounds): p50 %.1f ms, p95 %.1f ms, max %.1f ms (cpu p50 %.1f, p95 "
                    "%.1f, max %.1f ms), %zu hits a round; grep -rF p50 %.1f ms, p95 %.1f ms  [%s]\n",
            length.name, kQueryRounds, percentile(times, 0.5), percentile(times, 0.95), percentile(times, 1.0),
            percentile(cpuTimes, 0.5), percentile(cpuTimes, 0.95), percentile(cpuTimes, 1.0), hits / kQueryRounds,
            percentile(grepped, 0.5), percentile(grepped, 0.95), load().c_str());
        std::fflush(stdout);
    }

    if (keep) {
        fs::copy(root, fs::path(keep) / "workspace", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::printf("kept in %s\n", keep);
    }
    return 0;
}
