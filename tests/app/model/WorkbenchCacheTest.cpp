// The refresh worker's cache gives the lists exactly what the store gives,
// reusing its customer scan only while the reminders' customers are intact.
#include <gtest/gtest.h>

#include "app/model/WorkbenchCache.h"
#include "core/business/BusinessMessages.h"
#include "tests/business/BusinessFixture.h"

namespace corvantile::testing {
namespace {

class WorkbenchCacheTest : public BusinessFixture {
protected:
    // An applied note with one next step for each folder.
    void appliedNote(const std::vector<std::string>& folders)
    {
        Json events = Json::array();
        for (const auto& folder : folders) {
            Record step = event(folder);
            step["NextAction"] = "回访 " + folder;
            step["DueDate"] = "2026-12-20";
            events.push_back(step);
        }
        BusinessStore s = store();
        Record note = s.add("客户来电");
        note = s.propose(note["Id"], 1, proposal(events));
        s.apply(note["Id"], note["Proposal"]["Id"]);
    }

    // The cache's reminders after a fresh listing, or the sentence it raised.
    std::string reminders(WorkbenchCache& cache, std::vector<Record>& into)
    {
        const BusinessStore s = store();
        cache.list(s.store());
        return failure([&] { into = cache.actions(s, s.store()); });
    }
};

TEST_F(WorkbenchCacheTest, RemindersFollowTheStoreAndItsCustomerRules)
{
    addCustomer("甲");
    addCustomer("乙");
    appliedNote({"甲", "乙"});
    const BusinessStore s = store();
    WorkbenchCache cache(root());
    std::vector<Record> listed;
    reminders(cache, listed);
    EXPECT_EQ(listed, s.actions());
    ASSERT_EQ(listed.size(), 2u);
    reminders(cache, listed);
    EXPECT_EQ(listed, s.actions());
    EXPECT_EQ(cache.customerScans(), 1u);

    // A new customer elsewhere changes nothing the reminders name.
    addCustomer("丙");
    reminders(cache, listed);
    EXPECT_EQ(cache.customerScans(), 1u);

    // A customer's state card gone, or its folder swapped for a link: the
    // cache scans again and lists what the store lists, that customer's
    // reminder marked as missing its folder.
    std::filesystem::rename(root() / "乙/05-状态卡.md", root() / "乙/state.bak");
    reminders(cache, listed);
    EXPECT_EQ(listed, s.actions());
    EXPECT_EQ(listed[1]["CustomerMissing"], true);
    std::filesystem::rename(root() / "乙/state.bak", root() / "乙/05-状态卡.md");
    reminders(cache, listed);
    EXPECT_EQ(listed, s.actions());
    EXPECT_FALSE(listed[1].contains("CustomerMissing"));

    std::filesystem::rename(root() / "甲", root() / "甲-moved");
    std::filesystem::create_directory_symlink(root() / "甲-moved", root() / "甲");
    const std::size_t scans = cache.customerScans();
    reminders(cache, listed);
    EXPECT_EQ(listed, s.actions());
    EXPECT_EQ(listed[0]["CustomerMissing"], true);
    EXPECT_GT(cache.customerScans(), scans);
}

} // namespace
} // namespace corvantile::testing
