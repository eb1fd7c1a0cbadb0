// The workbench search driven with Qt Test: Ctrl+F, typing, results grouped by
// customer, opening a result, a hand edit followed, Escape.
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "app/model/AppModel.h"
#include "app/model/Preferences.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/HistorySearch.h"
#include "app/screens/SearchPanel.h"
#include "app/screens/WorkDetailSheet.h"
#include "app/screens/WorkListView.h"
#include "app/screens/WorkspaceView.h"
#include "tests/app/AppFixture.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

// "heading" rows as "# name", hit rows as "kind|title".
QStringList shown(SearchPanel& panel)
{
    QStringList lines;
    auto* rows = panel.rows();
    for (int row = 0; row < rows->rowCount(); ++row) {
        const QModelIndex index = rows->index(row);
        if (index.data(SearchResultsModel::HeadingRole).toBool()) {
            lines << "# " + index.data().toString();
        } else {
            lines << index.data(SearchResultsModel::KindRole).toString() + "|" + index.data().toString();
        }
    }
    return lines;
}

int rowOf(SearchPanel& panel, const QString& kind)
{
    for (int row = 0; row < panel.rows()->rowCount(); ++row) {
        if (panel.rows()->index(row).data(SearchResultsModel::KindRole).toString() == kind) {
            return row;
        }
    }
    return -1;
}

// With CORVANTILE_SCREENSHOT_DIR set, keeps a picture of the page for a person to look at.
void picture(QWidget& widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("CORVANTILE_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        QVERIFY(widget.grab().save(folder + "/" + name + ".png", "PNG"));
    }
}

void click(SearchPanel& panel, int row)
{
    QListView* list = panel.results();
    list->scrollTo(panel.rows()->index(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualRect(panel.rows()->index(row)).center());
}

} // namespace

class SearchPanelTest : public QObject {
    Q_OBJECT

private slots:
    void typingGroupingOpeningAndEscape();
    void assistantSearchSwitchReachesTheBridge();
};

// "允许助手搜索历史" is off until the user turns it on, and what the program
// stores is what the bridge reads.
void SearchPanelTest::assistantSearchSwitchReachesTheBridge()
{
    AppFolders folders;
    ScriptedQuestions questions;
    {
        AppModel model(folders.environment(), questions);
        QVERIFY(!model.preferences().assistantSearch());
        QVERIFY(!assistantSearchAllowed(LocalStore(folders.data())));
        model.preferences().setAssistantSearch(true);
        QVERIFY(assistantSearchAllowed(LocalStore(folders.data())));
    }
    AppModel again(folders.environment(), questions);
    QVERIFY(again.preferences().assistantSearch());
    // Another switch saved later keeps it.
    again.preferences().setDesktopNotifications(false);
    again.preferences().save();
    QVERIFY(assistantSearchAllowed(LocalStore(folders.data())));
    again.preferences().setAssistantSearch(false);
    QVERIFY(!assistantSearchAllowed(LocalStore(folders.data())));
}

void SearchPanelTest::typingGroupingOpeningAndEscape()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("检索", { "saved" }, { "pending" });
    // A customer whose log mentions the model number (its file is the newest
    // hit), a note without a customer and a request of "示例客户".
    writeFile(workspace / "客户/博世/05-状态卡.md", "# 状态卡\n");
    writeFile(workspace / "客户/博世/00-客户总览.md", "# 总览\n");
    writeFile(workspace / "客户/博世/01-开发日志.md", "# 开发日志\n\n## 样品\n\nKA-2291 样品<b>&amp;</b>测试通过。\n");
    {
        const BusinessStore store(workspace);
        Record note = store.add("KA-2291 的报价单已发出");
        note["CreatedAt"] = "2026-12-03T08:00:00.000Z";
        writeFile(workspace / ".corvantile/customer-inbox/notes" / (note["Id"].get<std::string>() + ".json"), jsonData(note));
        const std::string ticket = sha256("检索ticket-ka").substr(0, 32);
        writeFile(workspace / ".corvantile/decisions/tickets" / (ticket + ".json"),
            jsonData(Record{{"Id", ticket}, {"Title", "KA-2291 是否降价"}, {"Customer", "示例客户"},
                {"Question", "客户要求 KA-2291 降价"}, {"Status", "pending"}, {"CreatedAt", "2026-12-01T08:00:00.000Z"},
                {"UpdatedAt", "2026-12-01T08:00:00.000Z"}}));
    }

    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model.session());
    view.resize(900, 900);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    refreshNow(model);
    HistorySearch& search = model.session().search();
    QTRY_VERIFY_WITH_TIMEOUT(search.updates() >= 1 && !search.working(), 20000);
    QVERIFY2(search.error().isEmpty(), qPrintable(search.error()));

    SearchPanel* panel = view.searchPanel();
    QLineEdit* field = panel->field();
    QCOMPARE(field->placeholderText(), QStringLiteral("搜索客户、动态和档案"));

    // Ctrl+F focuses the field from anywhere on the page.
    view.activateWindow();
    view.workList()->setFocus();
    QTest::keyClick(view.workList(), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(field->hasFocus());

    QTest::keyClicks(field, QStringLiteral("ka-2291"));
    QVERIFY(panel->searching());
    QVERIFY(!view.workList()->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(search.answered(), QStringLiteral("ka-2291"), 5000);
    QTRY_VERIFY(panel->results()->isVisible());
    QCOMPARE(shown(*panel), (QStringList { QStringLiteral("# 博世"), QStringLiteral("开发日志|01-开发日志.md · 样品"),
                                QStringLiteral("# 未归属客户"), QStringLiteral("动态|KA-2291 的报价单已发出"),
                                QStringLiteral("# 示例客户"), QStringLiteral("工单|KA-2291 是否降价") }));
    picture(view, QStringLiteral("search-results"));
    // The excerpt is the stored text with the match marked, nothing else.
    // Nothing to scroll sideways: the rows take the list's width.
    QVERIFY(!panel->results()->horizontalScrollBar()->isVisible());
    const QModelIndex fileHit = panel->rows()->index(rowOf(*panel, QStringLiteral("开发日志")));
    const QString excerpt = fileHit.data(SearchResultsModel::ExcerptRole).toString();
    QVERIFY(excerpt.contains(QStringLiteral("<b>&amp;</b>")));
    const QPoint range = fileHit.data(SearchResultsModel::RangesRole).toList().value(0).toPoint();
    QCOMPARE(excerpt.mid(range.x(), range.y()), QStringLiteral("KA-2291"));

    // A note opens in the review sheet.
    QSignalSpy selected(&view, &WorkspaceView::recordSelected);
    click(*panel, rowOf(*panel, QStringLiteral("动态")));
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.at(0).at(0).toString(), QStringLiteral("note"));
    QTRY_VERIFY(view.sheet());
    picture(*view.sheet(), QStringLiteral("search-opened-note"));
    view.sheet()->close();
    QTRY_VERIFY(!view.sheet());

    // A customer file opens with the desktop's application.
    click(*panel, rowOf(*panel, QStringLiteral("开发日志")));
    QCOMPARE(questions.opened.size(), std::size_t { 1 });
    QCOMPARE(questions.opened[0].toLocalFile(),
        QString::fromStdString((fs::canonical(workspace) / "客户/博世/01-开发日志.md").string()));

    // A hand edit of that file is followed by the index.
    writeFile(workspace / "客户/博世/01-开发日志.md", "# 开发日志\n\n## 付款\n\n付款期改为九十天。\n");
    field->setFocus();
    field->selectAll();
    // Chinese arrives as an input method's commit.
    field->insert(QStringLiteral("九十天"));
    QTRY_COMPARE_WITH_TIMEOUT(shown(*panel), (QStringList { QStringLiteral("# 博世"), QStringLiteral("开发日志|01-开发日志.md · 付款") }), 10000);

    // Two characters find the log's text, not only titles and names.
    field->selectAll();
    field->insert(QStringLiteral("九十"));
    QTRY_COMPARE_WITH_TIMEOUT(shown(*panel), (QStringList { QStringLiteral("# 博世"), QStringLiteral("开发日志|01-开发日志.md · 付款") }), 10000);
    QVERIFY(!panel->results()->horizontalScrollBar()->isVisible());
    picture(view, QStringLiteral("search-two-characters"));

    // Escape clears the search and gives the work list back.
    QTest::keyClick(field, Qt::Key_Escape);
    QCOMPARE(field->text(), QString());
    QVERIFY(!panel->searching());
    QVERIFY(!panel->results()->isVisible());
    QVERIFY(view.workList()->isVisible());
}

QTEST_MAIN(SearchPanelTest)
#include "SearchPanelTest.moc"
