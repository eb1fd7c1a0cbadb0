// "更早的记录" under "全部记录": settled records listed by archive year, opened
// read-only in the review sheet, from the list and from a search result.
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>


#include "app/model/AppModel.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/HistorySearch.h"
#include "app/model/WorkListHistory.h"
#include "app/screens/ContentView.h"
#include "app/screens/MainWindow.h"
#include "app/screens/SearchPanel.h"
#include "app/screens/WorkDetailSheet.h"
#include "app/screens/WorkListView.h"
#include "app/screens/WorkspaceView.h"
#include "bench/LargeWorkspace.h"
#include "tests/app/AppFixture.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

const QString kLong = QString(150, QLatin1Char('W'));

// Writes one note as JSON under the workspace's customer-inbox notes folder and returns its id.
// The id is the first 32 characters of sha256 of a fixed prefix plus the text, so equal texts give
// the same id and the same file path.
std::string addNote(const fs::path& workspace, const std::string& text, const std::string& status, const std::string& at)
{
    // The "history-note" prefix keeps a note's id apart from a ticket's id built from the same
    // words, since addTicket hashes with "history-ticket".
    const std::string id = sha256("history-note" + text).substr(0, 32);
    const fs::path file = workspace / ".corvantile/customer-inbox/notes" / (id + ".json");
    // Status and both times come from the caller. The tests expect each settled record to be filed
    // under the year of these times.
    writeFile(file,
        jsonData(Record { { "Schema", 1 }, { "Revision", 2 }, { "Id", id }, { "Text", text }, { "CreatedAt", at },
            { "UpdatedAt", at }, { "Status", status }, { "Clarification", "" }, { "LastError", "" },
            { "DecisionFeedback", "不再跟进" } }));
    return id;
}

// Writes one decision request under decisions/tickets the same way as addNote. It is always
// "completed" with an empty History, and its id is hashed from the title.
std::string addTicket(const fs::path& workspace, const std::string& title, const std::string& at)
{
    const std::string id = sha256("history-ticket" + title).substr(0, 32);
    const fs::path file = workspace / ".corvantile/decisions/tickets" / (id + ".json");
    writeFile(file,
        jsonData(Record { { "Schema", 1 }, { "Revision", 3 }, { "Id", id }, { "Title", title }, { "Customer", "示例客户" },
            { "CustomerId", "" }, { "Question", "客户要求降价 5%" }, { "Recommendation", "维持原价" },
            { "Status", "completed" }, { "Result", "已按原价回复" }, { "CreatedAt", at }, { "UpdatedAt", at },
            { "History", Json::array() } }));
    return id;
}

// A workspace with one active note and settled records of two years: 2025
// holds two notes (stored text that looks like markup, a long token), 2024
// one decision request and 51 notes, one page and two more. The newer of the
// 2025 notes is written first: the list follows the records' own times, not
// the files'.
struct History {
    // Root of the generated workspace, passed to the app as --native-smoke-workspace.
    fs::path workspace;
    // Id of the 2025 note whose text looks like markup; the tests find its row by "note:" plus
    // this id.
    std::string markupNote;
    // Id of the 2024 decision request; its row key is "ticket:" plus this id.
    std::string ticket;
};

// Builds the workspace described above and settles it. The "proposed" argument gives the one
// active record that stays in the main list.
History settledWorkspace(AppFolders& folders)
{
    History history;
    history.workspace = folders.workspace("历史", { "proposed" });
    const fs::path& root = history.workspace;
    // Written before the March note but dated later, so it must still come first under 2025.
    history.markupNote = addNote(root, "<b>R&D</b> 样品反馈 & 交期", "rejected", "2025-10-02T08:00:00.000Z");
    addNote(root, "三月报价 " + kLong.toStdString(), "undone", "2025-03-01T08:00:00.000Z");
    // Day n is 2024-01-01 plus n days, so notes 1 to 51 fall on January 2 through February 21 of
    // 2024. All of them land in one year, and a higher number is newer.
    for (int day = 1; day <= 51; ++day) {
        const QString at = QDate(2024, 1, 1).addDays(day).toString(Qt::ISODate) + QStringLiteral("T08:00:00.000Z");
        addNote(root, "2024 旧记录 " + std::to_string(day), "rejected", at.toStdString());
    }
    history.ticket = addTicket(root, "2024 年是否降价", "2024-12-20T08:00:00.000Z");
    const BusinessStore store(root);
    // Settling must move 2 + 51 + 1 = 54 records and leave the proposed note active. qFatal is
    // used because this helper returns a value, and QVERIFY only works in functions returning
    // void.
    const auto summary = store.settle();
    if (summary.moved != 54) {
        qFatal("the fixture did not settle: %zu", summary.moved);
    }
    return history;
}

void flush()
{
    // Deferred deletions run first, since processEvents leaves DeleteLater events alone. A closed
    // sheet is then really gone before the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// "kind|title" for every row of the list.
QStringList rows(WorkListView* list)
{
    // Key used for comparisons: the row kind ("year", "note", "ticket", "more") and its title.
    QStringList out;
    for (const WorkItem& item : list->listModel()->items())
        out << item.kind + QLatin1Char('|') + item.title;
    return out;
}

void waitLoaded(WorkspaceView& view)
{
    // Polls for up to 20 s until the history model stops loading, then flushes so the list shows
    // the result.
    QTRY_VERIFY_WITH_TIMEOUT(!view.history()->working(), 20000);
    flush();
}

// The buttons a person can reach in the sheet through the accessibility tree.
void reachableButtons(QAccessibleInterface* face, QStringList& out)
{
    // child() may hand back null, so the walk stops there instead of crashing.
    if (!face)
        return;
    // Invisible and disabled buttons are left out, so hidden action buttons of the sheet do not
    // count as reachable.
    if (face->role() == QAccessible::Button && !face->state().invisible && !face->state().disabled)
        out << face->text(QAccessible::Name);
    for (int i = 0; i < face->childCount(); ++i)
        reachableButtons(face->child(i), out);
}

QStringList reachableButtons(QWidget* sheet)
{
    QStringList out;
    // Starts the walk from the sheet's own interface; the list is filled in tree order.
    reachableButtons(QAccessible::queryAccessibleInterface(sheet), out);
    return out;
}

QStringList visibleButtons(QWidget* sheet)
{
    QStringList out;
    // isVisibleTo is judged against the sheet, so a button hidden inside it is excluded even when
    // the sheet itself is shown. Only QPushButtons are seen here, while the accessibility walk
    // covers anything with the button role.
    for (auto* button : sheet->findChildren<QPushButton*>())
        if (button->isVisibleTo(sheet))
            out << button->text();
    return out;
}

// An archived record's sheet: read-only, said so, "返回" the one button.
void verifyReadOnly(WorkDetailSheet* sheet, const QString& year)
{
    QVERIFY(sheet);
    // Details load in the background; the read-only state is only checked once they are ready and
    // pending events have run.
    QTRY_VERIFY_WITH_TIMEOUT(sheet->detail().detailsReady(), 20000);
    flush();
    QVERIFY(sheet->detail().readOnly());
    auto* notice = sheet->findChild<QLabel*>("detailReadOnly");
    QVERIFY(notice && notice->isVisibleTo(sheet));
    // The notice names the archive year the record was settled into.
    QCOMPARE(notice->text(), QStringLiteral("这条记录已整理到 %1 年归档，只能查看。").arg(year));
    QVERIFY(!sheet->findChild<QPlainTextEdit*>("detailFeedback")->isVisibleTo(sheet));
    QCOMPARE(visibleButtons(sheet), QStringList { QStringLiteral("返回") });
    QCOMPARE(reachableButtons(sheet), QStringList { QStringLiteral("返回") });
    // Even a call that slips past the buttons changes nothing.
    bool called = false;
    // act hands its callback the store. For an archived record the callback must not run at all.
    sheet->detail().act([&](const BusinessStore&) { called = true; });
    QVERIFY(!called);
}

// With CORVANTILE_SHOTS set to a folder, pictures are kept there for a person
// to look at (run under Xvfb for the real platform).
QString shots()
{
    // Empty when unset, which turns every picture step into a no-op.
    return qEnvironmentVariable("CORVANTILE_SHOTS");
}

void shoot(QWidget* widget, const QString& name)
{
    // Without a folder nothing is grabbed and nothing fails.
    if (shots().isEmpty())
        return;
    flush();
    // A folder that cannot be written fails the test rather than silently keeping nothing.
    QVERIFY(widget->grab().save(shots() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// The whole screen, popups included.
void shootScreen(const QString& name)
{
    if (shots().isEmpty())
        return;
    flush();
    // grabWindow(0) takes the whole screen, so a popup menu, a separate top-level window, is in
    // the picture.
    QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(shots() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

} // namespace

// Each slot builds its own folders and model; picturesOfATidiedWorkspace runs once per row of its
// _data function.
class WorkHistoryTest : public QObject {
    Q_OBJECT

private slots:
    void yearsListedOpenedAndReadOnly();
    void searchResultOfArchivedRecordOpensReadOnly();
    void searchTargets();
    void picturesOfATidiedWorkspace_data();
    void picturesOfATidiedWorkspace();
};

void WorkHistoryTest::yearsListedOpenedAndReadOnly()
{
    AppFolders folders;
    const History history = settledWorkspace(folders);
    ScriptedQuestions questions;
    // ScriptedQuestions stands in for the app's questions and records what it was asked to open
    // (used in searchTargets).
    AppModel model(folders.environment({ "--native-smoke-workspace", q(history.workspace) }), questions);
    WorkspaceView view(model.session());
    view.resize(900, 800);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    refreshNow(model);

    // Not under "待我处理"; under "全部记录" below the active records.
    WorkListView* list = view.historyList();
    // The history list only shows under "全部记录", not under the default filter.
    QVERIFY(!list->isVisibleTo(&view));
    QTest::mouseClick(view.findChild<QPushButton*>("filterAll"), Qt::LeftButton);
    waitLoaded(view);
    QVERIFY(list->isVisibleTo(&view));
    QCOMPARE(rows(view.workList()), QStringList { QStringLiteral("note|客户来电询价 proposed") });
    QCOMPARE(rows(list), (QStringList { QStringLiteral("year|2025 年"), QStringLiteral("year|2024 年") }));
    // 2025 holds the two notes; 2024 holds the 51 notes and the one request, counted by kind.
    QCOMPARE(list->listModel()->item(0).subtitle, QStringLiteral("动态 2 条"));
    QCOMPARE(list->listModel()->item(1).subtitle, QStringLiteral("动态 51 条 · 工单 1 条"));

    // Through the accessibility tree: named rows, a year expandable and
    // opened by its press action.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(list);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("更早的记录"));
    QCOMPARE(face->childCount(), 2);
    // Child 1 is 2024, because years are listed newest first.
    QAccessibleInterface* year2024 = face->child(1);
    QCOMPARE(year2024->text(QAccessible::Name), QStringLiteral("2024 年"));
    QVERIFY(year2024->state().expandable && year2024->state().collapsed && !year2024->state().expanded);
    // The press action expands the year like a click does; rows load in the background, hence the
    // wait.
    year2024->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    waitLoaded(view);
    QVERIFY(year2024->state().expanded);
    // Newest first: the request of December, then the notes from the 52nd day
    // down; one page, then the row that shows the rest.
    QStringList expected { QStringLiteral("year|2025 年"), QStringLiteral("year|2024 年"),
        QStringLiteral("ticket|2024 年是否降价") };
    for (int day = 51; day > 2; --day)
        expected << QStringLiteral("note|2024 旧记录 %1").arg(day);
    expected << QStringLiteral("more|显示更多");
    QCOMPARE(rows(list), expected);
    QCOMPARE(list->listModel()->items().back().subtitle, QStringLiteral("2024 年还有 2 条"));

    // The keyboard: Enter on "显示更多" brings the rest; Right opens 2025.
    list->setFocus();
    // mark selects the row with this key and returns false if there is none.
    QVERIFY(list->mark(QStringLiteral("more:2024")));
    QTest::keyClick(list, Qt::Key_Return);
    waitLoaded(view);
    // The "more" row disappears once the rest is loaded, and the two oldest notes take its place
    // at the end.
    expected.removeLast();
    expected << QStringLiteral("note|2024 旧记录 2") << QStringLiteral("note|2024 旧记录 1");
    QCOMPARE(rows(list), expected);
    // Right on a closed year opens it. 2025's rows come right under its heading, the October note
    // before the March one.
    QVERIFY(list->mark(QStringLiteral("year:2025")));
    QTest::keyClick(list, Qt::Key_Right);
    waitLoaded(view);
    QCOMPARE(rows(list).mid(0, 4),
        (QStringList { QStringLiteral("year|2025 年"), QStringLiteral("note|<b>R&D</b> 样品反馈 & 交期"),
            QStringLiteral("note|三月报价 ") + kLong, QStringLiteral("year|2024 年") }));
    // Stored text drawn as written, the long token wrapped inside the row.
    const QFont title = WorkRowDelegate::titleFont(list->font(), WorkListView::Look::History);
    // Called here without a painter, only for the lines it returns. At 600 pixels the markup text
    // fits on one line and stays literal, tags and ampersands included.
    QCOMPARE(WorkRowDelegate::drawLines(nullptr, QPointF(), 600, list->listModel()->item(1).title, title, 2),
        QStringList { QStringLiteral("<b>R&D</b> 样品反馈 & 交期") });
    // At 300 pixels the unbroken token of kLong has to be cut; each line may reach 301 to allow
    // for rounding.
    for (const QString& line : WorkRowDelegate::drawLines(nullptr, QPointF(), 300, list->listModel()->item(2).title, title, 2))
        QVERIFY(QFontMetricsF(title).horizontalAdvance(line) <= 301);
    // No row extends past the viewport sideways, so nothing needs a horizontal scroll.
    for (int row = 0; row < list->listModel()->rowCount(); ++row) {
        const QRect rect = list->visualRect(list->listModel()->index(row));
        QVERIFY(rect.left() >= 0 && rect.right() < list->viewport()->width());
    }
    // Left closes the year again, where the focus is.
    QVERIFY(list->mark(QStringLiteral("year:2025")));
    QTest::keyClick(list, Qt::Key_Left);
    waitLoaded(view);
    QCOMPARE(rows(list).mid(0, 2), (QStringList { QStringLiteral("year|2025 年"), QStringLiteral("year|2024 年") }));
    QTest::keyClick(list, Qt::Key_Right);
    waitLoaded(view);

    // Enter on an archived note opens it read-only.
    QSignalSpy selected(&view, &WorkspaceView::recordSelected);
    QVERIFY(list->mark(QStringLiteral("note:") + QString::fromStdString(history.markupNote)));
    QTest::keyClick(list, Qt::Key_Return);
    QCOMPARE(selected.count(), 1);
    QTRY_VERIFY(view.sheet());
    verifyReadOnly(view.sheet(), QStringLiteral("2025"));
    // The first text section shows the stored text as plain characters, not rendered markup.
    QCOMPARE(view.sheet()->findChildren<QLabel*>("sectionText").value(0)->text(),
        QStringLiteral("<b>R&D</b> 样品反馈 & 交期"));
    view.sheet()->close();
    QTRY_VERIFY(!view.sheet());

    // A click on the archived request: read-only too, no hand-off offered.
    const int at = list->listModel()->row(QStringLiteral("ticket:") + QString::fromStdString(history.ticket));
    QVERIFY(at > 0);
    const QRect rect = list->visualRect(list->listModel()->index(at));
    // A plain left click at the row's centre opens it just as Enter does.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    QTRY_VERIFY(view.sheet());
    verifyReadOnly(view.sheet(), QStringLiteral("2024"));
    // Archiving keeps the request's own status label.
    QCOMPARE(view.sheet()->detail().statusText(), QString::fromStdString(statusLabel("completed")));
    view.sheet()->close();
    QTRY_VERIFY(!view.sheet());

    // The active note still offers its decisions.
    QVERIFY(view.pressRow(QStringLiteral("客户来电询价 proposed")));
    QTRY_VERIFY(view.sheet());
    QTRY_VERIFY_WITH_TIMEOUT(view.sheet()->detail().detailsReady(), 20000);
    flush();
    QVERIFY(!view.sheet()->detail().readOnly());
    QVERIFY(!view.sheet()->findChild<QLabel*>("detailReadOnly")->isVisibleTo(view.sheet()));
    QVERIFY(reachableButtons(view.sheet()).contains(QStringLiteral("保存补充")));
    view.sheet()->close();
}

void WorkHistoryTest::searchResultOfArchivedRecordOpensReadOnly()
{
    AppFolders folders;
    const History history = settledWorkspace(folders);
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(history.workspace) }), questions);
    WorkspaceView view(model.session());
    view.resize(900, 800);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    refreshNow(model);
    HistorySearch& search = model.session().search();
    // The first index build has to finish before typing, or the query would run against nothing.
    QTRY_VERIFY_WITH_TIMEOUT(search.updates() >= 1 && !search.working(), 20000);

    SearchPanel* panel = view.searchPanel();
    panel->focusField();
    panel->field()->insert(QStringLiteral("样品反馈"));
    // answered() turns to the query once its results are in.
    QTRY_COMPARE_WITH_TIMEOUT(search.answered(), QStringLiteral("样品反馈"), 5000);
    QTRY_VERIFY(panel->rows()->rowCount() > 0);
    int hit = -1;
    // Not every row carries a hit, so hit(row) is checked for null; the row whose note id matches
    // the markup note is the one taken.
    for (int row = 0; row < panel->rows()->rowCount(); ++row) {
        if (panel->rows()->hit(row) && panel->rows()->hit(row)->noteId == history.markupNote)
            hit = row;
    }
    QVERIFY(hit >= 0);
    QSignalSpy selected(&view, &WorkspaceView::recordSelected);
    panel->activate(hit);
    QCOMPARE(selected.count(), 1);
    // The first argument of recordSelected is the record kind.
    QCOMPARE(selected.at(0).at(0).toString(), QStringLiteral("note"));
    QTRY_VERIFY(view.sheet());
    verifyReadOnly(view.sheet(), QStringLiteral("2025"));
    shoot(view.sheet(), QStringLiteral("search-archived-note"));
}

// What pressing a hit opens, by where the hit lives.
void WorkHistoryTest::searchTargets()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("目标");
    writeFile(workspace / "客户/博世/05-状态卡.md", "# 状态卡\n");
    writeFile(workspace / "客户/博世/00-客户总览.md", "# 总览\n");
    writeFile(workspace / "客户/博世/01-开发日志.md", "# 开发日志\n\n## 付款\n\n付款期改为九十天。\n");
    auto search = std::make_unique<HistorySearch>(folders.data());
    const BusinessStore store(workspace);
    search->setWorkspace(&store);
    QTRY_VERIFY_WITH_TIMEOUT(!search->working(), 20000);
    // Thirty-two 'a's serve as an id that is the same in every path and expectation.
    const std::string id(32, 'a');
    struct Case {
        const char* kind;
        std::string path;
        std::int64_t line;
        QString wantKind;
        bool wantFile;
        int wantLine;
    };
    // Each case gives the hit's kind label, path and line. It also says what target should give:
    // record kind, whether a file is returned, and the line.
    const std::vector<Case> cases {
        { "动态", ".corvantile/customer-inbox/notes/" + id + ".json", 0, "note", false, 0 },
        { "归档", ".corvantile/archive/2025/notes/" + id + ".json", 0, "note", false, 0 },
        { "工单", ".corvantile/decisions/tickets/" + id + ".json", 0, "ticket", false, 0 },
        { "工单", ".corvantile/archive/2019/tickets/" + id + ".json", 0, "ticket", false, 0 },
        // A receipt is nothing to open.
        { "归档", ".corvantile/archive/2019/receipts/" + id + ".json", 0, "", false, 0 },
        { "客户档案", "客户/博世/01-开发日志.md", 3, "", true, 3 },
    };
    for (const Case& c : cases) {
        SearchHit hit;
        hit.kind = c.kind;
        hit.path = c.path;
        hit.line = c.line;
        // Receipt paths get a note id too, yet must still open nothing.
        if (c.path.find("notes/") != std::string::npos || c.path.find("receipts/") != std::string::npos)
            hit.noteId = id;
        if (c.path.find("tickets/") != std::string::npos)
            hit.ticketId = id;
        const HistorySearch::Target target = search->target(hit);
        QCOMPARE(target.kind, c.wantKind);
        // An id is expected exactly when a record kind is.
        QCOMPARE(target.id, c.wantKind.isEmpty() ? QString() : QString::fromStdString(id));
        QCOMPARE(!target.file.isEmpty(), c.wantFile);
        QCOMPARE(target.line, c.wantLine);
    }

    // The standalone searcher is released before the app model is built on the same data folder.
    search.reset();

    // The status line says where the block starts; the opener got the file.
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model.session());
    view.show();
    refreshNow(model);
    QTRY_VERIFY_WITH_TIMEOUT(model.session().search().updates() >= 1 && !model.session().search().working(), 20000);
    view.searchPanel()->field()->insert(QStringLiteral("九十天"));
    QTRY_COMPARE_WITH_TIMEOUT(model.session().search().answered(), QStringLiteral("九十天"), 5000);
    QVERIFY2(model.session().search().error().isEmpty(), qPrintable(model.session().search().error()));
    // The query matches one place, found as row 1 of the panel's two rows.
    QTRY_COMPARE(view.searchPanel()->rows()->rowCount(), 2);
    const std::int64_t line = view.searchPanel()->rows()->hit(1)->line;
    QVERIFY(line > 0);
    view.searchPanel()->activate(1);
    // Activating a file hit asks the opener once, with the matching customer file.
    QCOMPARE(questions.opened.size(), std::size_t { 1 });
    QVERIFY(questions.opened[0].toLocalFile().endsWith(QStringLiteral("01-开发日志.md")));
    // The message repeats the line carried by the hit.
    QCOMPARE(model.message(), QStringLiteral("已打开客户档案，匹配的内容从第 %1 行开始。").arg(line));
}

void WorkHistoryTest::picturesOfATidiedWorkspace_data()
{
    // Each row runs the picture test at one window size.
    QTest::addColumn<QSize>("window");
    QTest::newRow("860x650") << QSize(860, 650);
    QTest::newRow("1080x780") << QSize(1080, 780);
}

// Ten years of history (kept under the automatic settling's threshold, so the
// menu does the work), tidied from the menu, "更早的记录" opened and an archived
// note read. Pictures only: skipped unless CORVANTILE_SHOTS names a folder.
void WorkHistoryTest::picturesOfATidiedWorkspace()
{
    // Nothing is checked here that the other tests need, so without a picture folder the test is
    // skipped.
    if (shots().isEmpty())
        QSKIP("pictures only");
    QFETCH(QSize, window);
    const QString size = QStringLiteral("%1x%2").arg(window.width()).arg(window.height());
    bench::TenYearWorkspace generated(false, 1000, 400, 40);
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(generated.dir.path()) }), questions);
    ContentView content(model);
    content.resize(window);
    content.show();
    QVERIFY(QTest::qWaitForWindowExposed(&content));
    refreshNow(model);
    auto* view = content.findChild<WorkspaceView*>();
    QVERIFY(view);

    // The menu and its button are found by object name, the action by its visible text.
    auto* menuButton = view->findChild<QToolButton*>("locationMenu");
    auto* menu = view->findChild<QMenu*>("locationMenuItems");
    QAction* tidy = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("整理工作区"))
            tidy = action;
    QVERIFY(tidy);
    // The menu pops up just below the button, and the action is highlighted so the screen picture
    // shows it selected.
    menu->popup(menuButton->mapToGlobal(QPoint(0, menuButton->height())));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    menu->setActiveAction(tidy);
    shootScreen(QStringLiteral("tidy-menu-") + size);
    // A programmatic trigger leaves the popup open, so it is hidden by hand.
    tidy->trigger();
    menu->hide();
    // Tidying ten years of records may take long, hence the two-minute limit; its end is seen in
    // the message.
    QTRY_VERIFY_WITH_TIMEOUT(model.message().startsWith(QStringLiteral("已整理 ")), 120000);
    refreshNow(model);
    shoot(&content, QStringLiteral("tidy-summary-") + size);

    QTest::mouseClick(view->findChild<QPushButton*>("filterAll"), Qt::LeftButton);
    waitLoaded(*view);
    WorkListView* list = view->historyList();
    QVERIFY(list->listModel()->rowCount() > 0);
    // The page scrolled to the history's heading: the years, then one opened.
    auto* scroll = view->findChild<QScrollArea*>("workspaceScroll");
    // The list's container top, in the scroll area's content coordinates, with 12 pixels left
    // above it for the heading.
    const QPoint top = list->parentWidget()->mapTo(scroll->widget(), QPoint(0, 0));
    scroll->verticalScrollBar()->setValue(top.y() - 12);
    shoot(&content, QStringLiteral("history-years-") + size);
    // Row 0 before anything is opened is the newest year; its id doubles as the key suffix for its
    // "more" row.
    const QString newest = list->listModel()->item(0).id;
    view->history()->toggle(newest);
    waitLoaded(*view);
    // Opening the year reflows the page, so the scroll position is set again.
    scroll->verticalScrollBar()->setValue(top.y() - 12);
    shoot(&content, QStringLiteral("history-opened-") + size);
    // Its last rows: "显示更多" and the closed years after it.
    const QRect more = list->visualRect(list->listModel()->index(list->listModel()->row(QStringLiteral("more:") + newest)));
    const QPoint moreAt = list->viewport()->mapTo(scroll->widget(), more.topLeft());
    // Three row heights above "显示更多", so a few notes show before it.
    scroll->verticalScrollBar()->setValue(moreAt.y() - 3 * more.height());
    shoot(&content, QStringLiteral("history-more-") + size);

    // An archived note with its events, the fullest read-only sheet.
    int note = -1;
    const QString applied = QString::fromStdString(statusLabel("applied"));
    // Takes the first note row whose status reads as "applied"; the loop stops once one is found.
    for (int row = 0; row < list->listModel()->rowCount() && note < 0; ++row)
        if (list->listModel()->item(row).kind == QStringLiteral("note") && list->listModel()->item(row).status == applied)
            note = row;
    QVERIFY(note >= 0);
    list->activate(list->listModel()->index(note));
    QTRY_VERIFY(view->sheet());
    QTRY_VERIFY_WITH_TIMEOUT(view->sheet()->detail().detailsReady(), 20000);
    QVERIFY(view->sheet()->detail().readOnly());
    shoot(view->sheet(), QStringLiteral("archived-sheet-") + size);
    // In front of the window, as it is seen.
    QTest::qWait(500);
    shootScreen(QStringLiteral("archived-sheet-screen-") + size);
    view->sheet()->close();
}

QTEST_MAIN(WorkHistoryTest)
#include "WorkHistoryTest.moc"
