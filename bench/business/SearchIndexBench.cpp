// The search index on a generated ten-year workspace: a build from nothing, an
// update after one new note, and the latency of 20 queries, next to `grep -rF`
// over the same files. Prints its figures; CORVANTILE_BENCH_SCALE (default 1)
// multiplies the workspace's size.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/business/BusinessStore.h"
#include "core/business/SearchIndex.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Records.h"
#include "tests/support/TempDir.h"

using namespace corvantile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> kWords = {"付款期", "样品", "交期", "报价单", "模具费", "质检报告", "3.1证书", "不锈钢",
    "水槽", "汉堡", "展会", "Zahlungsziel", "Lieferung", "Größe", "Prüfzeugnis", "Müller", "Bestellung", "Muster",
    "Werkzeugkosten", "Rabatt", "payment terms", "sample failed", "container", "FOB Ningbo", "tolerance"};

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

std::string day(int year, std::mt19937& random)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT08:00:00.000Z", year, static_cast<int>(1 + random() % 12),
        static_cast<int>(1 + random() % 28));
    return text;
}

std::string id(std::mt19937& random)
{
    return sha256(std::to_string(random()) + std::to_string(random())).substr(0, 32);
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

std::uintmax_t size(const fs::path& root)
{
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            total += entry.file_size();
        }
    }
    return total;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

} // namespace

int main()
{
    const char* scaleText = std::getenv("CORVANTILE_BENCH_SCALE");
    const int scale = scaleText ? std::max(1, std::atoi(scaleText)) : 1;
    const int customers = 200 * scale;
    const int blocksPerCustomer = 60; // ten years of archived updates
    const int inboxNotes = 1500 * scale;
    const int archivedNotes = 6000 * scale;
    const int tickets = 1000 * scale;

    testing::TempDir workspace;
    testing::TempDir data;
    std::mt19937 random(11);
    std::vector<std::string> customerIDs;
    for (int c = 0; c < customers; ++c) {
        const std::string folder = "客户/区域" + std::to_string(c % 12) + "/客户" + std::to_string(c);
        const fs::path dir = workspace / folder;
        std::string log = "# 开发日志\n\n";
        for (int b = 0; b < blocksPerCustomer; ++b) {
            const std::string entry = id(random) + "-" + id(random) + "-0";
            log += "<!-- corvantile-dynamic:" + entry + " -->\n## 客户动态\n\n录入：" + day(2016 + b / 6, random)
                + "；动态ID：x；归档方案：y\n\n**" + sentence(random, 6) + "**\n\n事实 / 用户转述：\n- " + sentence(random, 12)
                + "\n- " + sentence(random, 10) + "\n\n<!-- /corvantile-dynamic:" + entry + " -->\n\n";
        }
        testing::writeFile(dir / "01-开发日志.md", log);
        testing::writeFile(dir / "05-状态卡.md", "# 状态卡\n\n## 阶段\n\nS3 " + sentence(random, 20) + "\n");
        testing::writeFile(dir / "00-客户总览.md", "# 总览\n\n" + sentence(random, 30) + "\n");
        testing::writeFile(dir / "00-客户档案.md", "# 客户档案\n\n## 基本信息\n\n" + sentence(random, 40) + "\n\n## 联系人\n\n" + sentence(random, 15) + "\n");
        std::string stored = folder;
        std::replace(stored.begin(), stored.end(), '/', '\\');
        customerIDs.push_back(sha256(stored).substr(0, 24));
    }
    auto noteRecord = [&](int year) {
        const std::string noteID = id(random);
        Record event{{"CustomerId", customerIDs[random() % customerIDs.size()]}, {"Summary", sentence(random, 6)},
            {"Facts", Json::array({sentence(random, 12), sentence(random, 8)})}, {"Judgments", Json::array({sentence(random, 8)})},
            {"NextAction", sentence(random, 5)}};
        return std::make_pair(noteID,
            Record{{"Id", noteID}, {"Status", "applied"}, {"Text", sentence(random, 25)}, {"Clarification", ""},
                {"CreatedAt", day(year, random)}, {"Proposal", Record{{"Summary", sentence(random, 8)}, {"Events", Json::array({event})}}}});
    };
    for (int n = 0; n < inboxNotes; ++n) {
        auto [noteID, record] = noteRecord(2026);
        testing::writeFile(workspace / ".corvantile/customer-inbox/notes" / (noteID + ".json"), jsonData(record));
    }
    for (int n = 0; n < archivedNotes; ++n) {
        const int year = 2016 + n % 10;
        auto [noteID, record] = noteRecord(year);
        testing::writeFile(workspace / (".corvantile/archive/" + std::to_string(year) + "/notes") / (noteID + ".json"), jsonData(record));
    }
    for (int t = 0; t < tickets; ++t) {
        const std::string ticketID = id(random);
        testing::writeFile(workspace / ".corvantile/decisions/tickets" / (ticketID + ".json"),
            jsonData(Record{{"Id", ticketID}, {"Title", sentence(random, 4)}, {"Question", sentence(random, 20)},
                {"Recommendation", sentence(random, 15)}, {"Result", sentence(random, 10)}, {"Customer", "客户"},
                {"CreatedAt", day(2016 + t % 11, random)}, {"Status", "completed"}}));
    }

    const BusinessStore business(workspace.path());
    const LocalStore dataFolder(data.path());
    const double buildCpu = cpu();
    const auto buildStart = Clock::now();
    SearchIndex index(dataFolder, business.workspace());
    const SearchUpdate built = index.update(business);
    const double buildMs = ms(Clock::now() - buildStart);
    const double buildCpuMs = cpu() - buildCpu;

    const double idleCpu = cpu();
    const auto idleStart = Clock::now();
    index.update(business);
    const double idleMs = ms(Clock::now() - idleStart);
    const double idleCpuMs = cpu() - idleCpu;

    auto [noteID, record] = noteRecord(2026);
    record["Text"] = "新的一条：Prüfzeugnis 3.1 für KA-9999 bestätigt";
    testing::writeFile(workspace / ".corvantile/customer-inbox/notes" / (noteID + ".json"), jsonData(record));
    const double oneCpu = cpu();
    const auto oneStart = Clock::now();
    const SearchUpdate one = index.update(business);
    const double oneMs = ms(Clock::now() - oneStart);
    const double oneCpuMs = cpu() - oneCpu;

    const std::vector<std::string> queries = {"付款期", "Prüfzeugnis", "KA-9999", "KA-2291", "Werkzeugkosten", "质检报告",
        "sample failed", "FOB Ningbo", "模具费", "Zahlungsziel", "3.1证书", "不锈钢 水槽", "Größe", "tolerance",
        "报价单", "Müller Rabatt", "container", "汉堡 展会", "Lieferung", "交期"};
    std::vector<double> indexTimes;
    std::vector<double> indexCpu;
    std::vector<double> grepTimes;
    std::size_t hits = 0;
    for (const auto& query : queries) {
        const double startCpu = cpu();
        const auto start = Clock::now();
        hits += index.search(query, 20).size();
        indexTimes.push_back(ms(Clock::now() - start));
        indexCpu.push_back(cpu() - startCpu);
        const std::string first = query.substr(0, query.find(' '));
        const std::string command = "grep -rFl -- '" + first + "' '" + workspace.path().string() + "' > /dev/null";
        const auto grepStart = Clock::now();
        [[maybe_unused]] const int status = std::system(command.c_str());
        grepTimes.push_back(ms(Clock::now() - grepStart));
    }

    std::printf("workspace: %d customers, %d inbox notes, %d archived notes, %d requests; %.1f MiB in %zu files\n",
        customers, inboxNotes, archivedNotes, tickets, static_cast<double>(size(workspace.path())) / 1048576.0, built.read);
    std::printf("index size: %.1f MiB\n", static_cast<double>(fs::file_size(index.file())) / 1048576.0);
    std::printf("build from scratch: %.0f ms (cpu %.0f ms)\n", buildMs, buildCpuMs);
    std::printf("update, nothing changed: %.0f ms (cpu %.0f ms)\n", idleMs, idleCpuMs);
    std::printf("update after one note: %.0f ms (cpu %.0f ms, %zu file read)\n", oneMs, oneCpuMs, one.read);
    std::printf("query p50 %.1f ms, p95 %.1f ms; cpu p50 %.1f ms, p95 %.1f ms (%zu hits over 20 queries)\n",
        percentile(indexTimes, 0.5), percentile(indexTimes, 0.95), percentile(indexCpu, 0.5), percentile(indexCpu, 0.95), hits);
    std::printf("grep -rF p50 %.1f ms, p95 %.1f ms\n", percentile(grepTimes, 0.5), percentile(grepTimes, 0.95));
    return 0;
}
