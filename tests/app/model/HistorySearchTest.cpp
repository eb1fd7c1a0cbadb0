// The workbench search's index following the files: after the first full pass
// the watcher's changes are taken in folder by folder, and a folder the index
// does not know yet makes a full pass.
#include <QSignalSpy>
#include <QTest>

#include "app/model/HistorySearch.h"
#include "tests/app/AppFixture.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

// Hit titles of the answered query, once the search has settled on `query`.
QStringList titles(HistorySearch& search, const QString& query)
{
    search.setQuery(query);
    search.searchNow();
    QStringList result;
    if (!QTest::qWaitFor([&] { return !search.working() && search.answered() == query; }, 10000)) {
        return { QStringLiteral("(no answer)") };
    }
    for (const auto& group : search.groups()) {
        for (const auto& hit : group.hits) {
            result << QString::fromStdString(hit.title);
        }
    }
    return result;
}

} // namespace

class HistorySearchTest : public QObject {
    Q_OBJECT

private slots:
    void watchedChangesUpdateTheirFoldersOnly();
};

void HistorySearchTest::watchedChangesUpdateTheirFoldersOnly()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("跟随", { "saved" });
    writeFile(workspace / "客户/博世/05-状态卡.md", "# 状态卡\n");
    writeFile(workspace / "客户/博世/00-客户总览.md", "# 总览\n");
    writeFile(workspace / "客户/博世/01-开发日志.md", "# 开发日志\n\n## 样品\n\n样品测试通过。\n");

    HistorySearch search(folders.data());
    const BusinessStore store(workspace);
    search.setWorkspace(&store);
    QTRY_VERIFY_WITH_TIMEOUT(search.updates() == 1 && !search.working(), 20000);
    QCOMPARE(search.fullPasses(), 1);

    // A hand edit in place: the new words are found, the deleted ones not.
    writeFile(workspace / "客户/博世/01-开发日志.md", "# 开发日志\n\n## 付款\n\n付款期改为九十天。\n");
    QTRY_VERIFY_WITH_TIMEOUT(search.updates() >= 2 && !search.working(), 10000);
    QCOMPARE(titles(search, QStringLiteral("九十天")), QStringList { QStringLiteral("01-开发日志.md · 付款") });
    QCOMPARE(titles(search, QStringLiteral("测试通过")), QStringList {});

    // A file saved by replacing it (write aside, rename over), then a new
    // note: each found after its own folder's update.
    writeFile(workspace / "客户/博世/.01-开发日志.md.tmp", "# 开发日志\n\n## 交期\n\n交期推迟两周。\n");
    fs::rename(workspace / "客户/博世/.01-开发日志.md.tmp", workspace / "客户/博世/01-开发日志.md");
    QTRY_COMPARE_WITH_TIMEOUT(titles(search, QStringLiteral("推迟两周")),
        QStringList { QStringLiteral("01-开发日志.md · 交期") }, 10000);
    const std::string note = sha256("跟随-new").substr(0, 32);
    writeFile(workspace / ".corvantile/customer-inbox/notes" / (note + ".json"),
        jsonData(Record { { "Id", note }, { "Status", "saved" }, { "Text", "新客户要 Prüfzeugnis" },
            { "CreatedAt", "2026-12-09T08:00:00.000Z" } }));
    QTRY_COMPARE_WITH_TIMEOUT(titles(search, QStringLiteral("Prüfzeugnis")),
        QStringList { QStringLiteral("新客户要 Prüfzeugnis") }, 10000);
    // And a later edit of the replaced file is still seen.
    writeFile(workspace / "客户/博世/01-开发日志.md", "# 开发日志\n\n## 包装\n\n木箱包装。\n");
    QTRY_COMPARE_WITH_TIMEOUT(titles(search, QStringLiteral("木箱包装")),
        QStringList { QStringLiteral("01-开发日志.md · 包装") }, 10000);
    QCOMPARE(search.fullPasses(), 1);

    // A new archive year is a folder the index does not know: a full pass.
    writeFile(workspace / ".corvantile/archive/2019/notes" / (note + ".json"),
        jsonData(Record { { "Id", note }, { "Status", "applied" }, { "Text", "旧年的模具费分摊" },
            { "CreatedAt", "2019-05-01T08:00:00.000Z" } }));
    QTRY_COMPARE_WITH_TIMEOUT(titles(search, QStringLiteral("模具费分摊")),
        QStringList { QStringLiteral("旧年的模具费分摊") }, 10000);
    QCOMPARE(search.fullPasses(), 2);
}

QTEST_MAIN(HistorySearchTest)
#include "HistorySearchTest.moc"
