#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/business/BusinessStore.h"
#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Messages.h"
#include "core/foundation/Text.h"
#include "core/workspace/Messages.h"
#include "tests/support/TempDir.h"
#include "tests/support/TreeDigest.h"

namespace corvantile::testing {

// A workspace with customer folders, a store on it with a clock the test moves.
class BusinessFixture : public ::testing::Test {
protected:
    BusinessFixture()
        : m_now(std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now()))
    {
    }

    std::filesystem::path root() const { return m_dir.path(); }

    BusinessStore store() const
    {
        BusinessEnvironment environment;
        auto now = m_now;
        environment.now = [now] { return *now; };
        return BusinessStore(root(), environment);
    }

    void advance(std::chrono::seconds by) { *m_now += by; }

    // A customer folder with log, state card and (unless shared) its own overview.
    // `folder` uses `\` between components, as customer records do.
    void addCustomer(const std::string& folder, bool ownOverview = true)
    {
        const auto dir = root() / onDisk(folder);
        writeFile(dir / "05-状态卡.md", "# 状态卡\n阶段：S2\n");
        writeFile(dir / "01-开发日志.md", "# 开发日志\n");
        if (ownOverview) {
            writeFile(dir / "00-客户总览.md", "# 总览\n");
        }
    }

    static std::string onDisk(std::string relative)
    {
        std::replace(relative.begin(), relative.end(), '\\', '/');
        return relative;
    }

    std::string customerId(const std::string& folder) const { return sha256(lowercased(folder)).substr(0, 24); }

    // A valid event for the customer as its files are now.
    Record event(const std::string& folder, const std::string& project = "") const
    {
        BusinessStore s = store();
        Record context = s.context(customerId(folder));
        return Record{{"CustomerId", customerId(folder)},
            {"ContextVersion", context["ContextVersion"]},
            {"Project", project},
            {"Contact", ""},
            {"Summary", "客户询价"},
            {"Source", "电话"},
            {"EventDate", ""},
            {"DueDate", ""},
            {"NextAction", ""},
            {"Owner", ""},
            {"Facts", Json::array()},
            {"Judgments", Json::array()},
            {"TeamOpinions", Json::array()},
            {"OpenQuestions", Json::array()}};
    }

    Record proposal(Json events, Json questions = Json::array()) const
    {
        return Record{{"Summary", "整理"}, {"Questions", std::move(questions)}, {"Events", std::move(events)}};
    }

    // A proposed note for one event of `folder`; returns the note record.
    Record proposedNote(const std::string& folder, const std::string& text = "客户来电")
    {
        BusinessStore s = store();
        Record added = s.add(text);
        return s.propose(added["Id"], 1, proposal(Json::array({event(folder)})));
    }

    std::map<std::string, std::string> digest() const { return treeDigest(root()); }

    TempDir m_dir;
    std::shared_ptr<std::chrono::system_clock::time_point> m_now;
};

// Runs `action` and returns the NativeError's sentence, or a marker when it
// raised something else or nothing.
template <class Action>
std::string failure(Action&& action)
{
    try {
        action();
    } catch (const NativeError& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "no error";
}

} // namespace corvantile::testing
