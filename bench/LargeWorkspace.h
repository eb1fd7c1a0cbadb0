#pragma once

// The large workspace the store and workbench benchmarks share.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/Digest.h"
#include "core/foundation/Records.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"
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


// Ten years of daily use: 500 customers, ten notes a day (36,500), 8,000
// decision requests. Everything older than 90 days is finished: notes applied
// (with their receipt, reminders ticked off), rejected or undone; requests
// completed or rejected. The last 90 days hold the live work. With `activeOnly`
// only the records of the last 90 days are written: the same workspace as it
// looks once settled, for comparing listing costs.
struct TenYearWorkspace {
    testing::TempDir dir;
    std::vector<std::string> customerIds;
    std::size_t pending = 0; // notes the assistant would list (saved)

    explicit TenYearWorkspace(bool activeOnly = false, int notes = 36500, int requests = 8000, int customers = 500)
    {
        std::mt19937 random(11);
        const auto root = dir.path();
        for (int c = 0; c < customers; ++c) {
            const std::string folder = "客户/c" + std::to_string(c);
            testing::writeFile(root / onDisk(folder) / "05-状态卡.md", "# 状态卡\n阶段：S2\n");
            testing::writeFile(root / onDisk(folder) / "01-开发日志.md", "# 开发日志\n");
            testing::writeFile(root / onDisk(folder) / "00-客户总览.md", "# 总览\n");
            customerIds.push_back(sha256(lowercased("客户\\c" + std::to_string(c))).substr(0, 24));
        }
        const auto now = std::chrono::system_clock::now();
        const auto day = std::chrono::hours(24);
        const auto inbox = root / ".corvantile/customer-inbox";
        Json completed = Json::array();
        for (int i = 0; i < notes; ++i) {
            const int age = static_cast<int>(static_cast<long>(notes - 1 - i) * 3650 / notes); // days, ten notes a day
            const bool recent = age < 90;
            if (activeOnly && !recent) {
                continue;
            }
            const std::string when = stamp(now - age * day);
            const std::string id = uuid();
            // A next step on about one archive in eight: the completed list has
            // room for about 7,000 ticked reminders.
            const bool withNext = random() % 8 == 0;
            Record proposal = sampleProposal(customerIds[random() % customerIds.size()], withNext);
            std::string status;
            const unsigned roll = random() % 10;
            if (recent) {
                status = roll < 3 ? "saved" : roll < 5 ? "proposed" : roll < 9 ? "applied" : "rejected";
            } else {
                status = roll < 8 ? "applied" : roll < 9 ? "rejected" : "undone";
            }
            if (activeOnly && status == "rejected") {
                continue; // settles at once
            }
            Json receipt = nullptr;
            if (status == "applied" || status == "undone") {
                const std::string receiptId = uuid();
                receipt = Record{{"Id", receiptId}, {"NoteId", id}, {"ProposalId", proposal["Id"]}, {"At", when},
                    {"Status", status}, {"Error", ""}, {"Operation", "apply"}, {"ParentReceiptId", ""},
                    {"Writes", Json::array({Record{{"Relative", "客户\\c0\\01-开发日志.md"},
                                   {"Before", "IyDlvIDlj5Hml6Xlv5cK"}, {"BeforeHash", sha256("# 开发日志\n")},
                                   {"AfterHash", sha256("x")}, {"Block", "块"}, {"Existed", true}}})}};
                testing::writeFile(inbox / "receipts" / (receiptId + ".json"), jsonData(receipt));
            }
            if (status == "applied" && withNext && !recent) {
                completed.push_back(id + ":" + proposal["Id"].get<std::string>() + ":0");
            }
            pending += status == "saved";
            Record note = {{"Schema", 1}, {"Revision", 1}, {"Id", id}, {"Text", "客户来电，询问报价 " + std::to_string(i)},
                {"CreatedAt", when}, {"UpdatedAt", when}, {"Status", status}, {"Clarification", ""},
                {"LastError", ""}, {"DecisionFeedback", ""},
                {"Proposal", status == "saved" ? Json(nullptr) : Json(proposal)}, {"Receipt", receipt}};
            testing::writeFile(inbox / "notes" / (id + ".json"), jsonData(note));
        }
        testing::writeFile(inbox / "completed-actions.json", completed.dump(2));
        for (int i = 0; i < requests; ++i) {
            const int age = static_cast<int>(static_cast<long>(requests - 1 - i) * 3650 / requests);
            const bool recent = age < 90;
            if (activeOnly && !recent) {
                continue;
            }
            const std::string when = stamp(now - age * day);
            const std::string id = uuid();
            const char* status = recent ? (i % 3 == 0 ? "pending" : i % 3 == 1 ? "result_review" : "completed")
                                        : (i % 5 == 0 ? "rejected" : "completed");
            Record ticket = {{"Schema", 1}, {"Revision", 4}, {"Id", id},
                {"CustomerId", customerIds[static_cast<std::size_t>(i) % customerIds.size()]}, {"Customer", "c"},
                {"CreatedAt", when}, {"UpdatedAt", when}, {"Status", status}, {"Kind", "review"},
                {"Title", "报价复核"}, {"Question", "是否按新价格报价？"}, {"Recommendation", "按新价格"},
                {"Sources", Json::array()}, {"ContextVersion", sha256("x")}, {"Feedback", ""}, {"Result", ""},
                {"Outputs", Json::array()}, {"OutputHashes", Json::object()}, {"LeaseHash", ""}, {"LeaseUntil", ""},
                {"History", Json::array({Record{{"At", when}, {"Actor", "assistant"}, {"Action", "submitted"},
                                {"Comment", "提交人工审核，不表示已经执行。"}}})}};
            testing::writeFile(root / ".corvantile/decisions/tickets" / (id + ".json"), jsonData(ticket));
        }
    }
};

} // namespace corvantile::bench
