#pragma once

// The large workspace the store and workbench benchmarks share.

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/Digest.h"
#include "core/foundation/Records.h"
#include "core/foundation/Stamp.h"
#include "tests/support/TempDir.h"

namespace corvantile::bench {

inline std::string onDisk(std::string relative)
{
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return relative;
}

// `customers` customers (2,000 unless told, at most 11,999) spread over 11,999
// folders (the root makes 12,000 scanned folders, the scan's own limit),
// nested up to 16 levels, with a filler file in every folder and a shared
// overview at the root.
struct LargeWorkspace {
    testing::TempDir dir;
    std::vector<std::string> customerFolders;

    explicit LargeWorkspace(std::size_t customers = 2000)
    {
        std::mt19937 random(7);
        std::vector<std::pair<std::string, int>> folders = {{"", 0}};
        while (folders.size() < 12000) {
            auto [parent, depth] = folders[random() % folders.size()];
            if (depth >= 16) {
                continue;
            }
            std::string name = "f" + std::to_string(folders.size());
            folders.emplace_back(parent.empty() ? name : parent + "\\" + name, depth + 1);
        }
        testing::writeFile(dir / "开发状态总览.md", "# 总览\n");
        for (std::size_t i = 1; i < folders.size(); ++i) {
            std::filesystem::create_directories(dir / onDisk(folders[i].first));
            testing::writeFile(dir / onDisk(folders[i].first) / "说明.md", "x");
        }
        std::vector<std::size_t> order(folders.size() - 1);
        std::iota(order.begin(), order.end(), 1);
        std::shuffle(order.begin(), order.end(), random);
        for (std::size_t k = 0; k < std::min(customers, order.size()); ++k) {
            const std::string& folder = folders[order[k]].first;
            auto path = dir / onDisk(folder);
            testing::writeFile(path / "05-状态卡.md", "# 状态卡\n");
            testing::writeFile(path / "01-开发日志.md", "# 日志\n");
            if (k % 2 == 0) {
                testing::writeFile(path / "00-客户总览.md", "# 客户总览\n");
            }
            customerFolders.push_back(folder);
        }
    }
};

// A stored proposal of one event for the customer, with a next step when
// `withNext`; its context version matches no real customer file.
inline Record sampleProposal(const std::string& customerId, bool withNext)
{
    Record event = {{"CustomerId", customerId}, {"ContextVersion", sha256("x")}, {"Project", "一期"},
        {"Contact", "王经理"}, {"Summary", "客户询价 500 台"}, {"Source", "电话"}, {"EventDate", "2024-05-01"},
        {"DueDate", withNext ? "2024-05-10" : ""}, {"NextAction", withNext ? "寄样品" : ""}, {"Owner", "我"},
        {"Facts", Json::array({"需要 500 台", "交期 30 天"})}, {"Judgments", Json::array({"意向较强"})},
        {"TeamOpinions", Json::array()}, {"OpenQuestions", Json::array({"付款方式？"})}};
    return Record{{"Id", uuid()}, {"CreatedAt", stamp()}, {"NoteRevision", 1}, {"Summary", "整理"},
        {"Questions", Json::array()}, {"Events", Json::array({event})}};
}

// `count` notes written straight into the inbox, the first `applied` of them
// applied and the rest proposed, their events spread over the customers.
inline void writeNotes(const std::filesystem::path& root, int count, int applied, const std::vector<std::string>& customerIds)
{
    for (int i = 0; i < count; ++i) {
        std::string id = uuid();
        bool isApplied = i < applied;
        Record note = {{"Schema", 1}, {"Revision", 1}, {"Id", id}, {"Text", "客户来电，询问报价 " + std::to_string(i)},
            {"CreatedAt", stamp()}, {"UpdatedAt", stamp()}, {"Status", isApplied ? "applied" : "proposed"},
            {"Clarification", ""}, {"LastError", ""}, {"DecisionFeedback", ""},
            {"Proposal", sampleProposal(customerIds[static_cast<std::size_t>(i) % customerIds.size()], true)},
            {"Receipt", nullptr}};
        testing::writeFile(root / ".corvantile/customer-inbox/notes" / (id + ".json"), jsonData(note));
    }
}

} // namespace corvantile::bench
