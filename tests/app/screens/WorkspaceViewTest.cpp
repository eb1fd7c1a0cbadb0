// The workbench page driven with Qt Test: filters and badge, the enabling rule
// of the input card, rows, the empty-list text and reminders.
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "app/model/AppModel.h"
#include "app/screens/WorkspaceView.h"
#include "tests/app/AppFixture.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

void flush()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// "title|status" of every row now shown, sorted (requests of equal age have
// no fixed order among themselves).
QStringList rows(WorkspaceView& view)
{
    QStringList shown;
    for (auto* row : view.findChildren<WorkRow*>()) {
        shown << row->accessibleName() + "|" + row->findChild<QLabel*>("rowStatus")->text();
    }
    shown.sort();
    return shown;
}

QStringList reminderLines(WorkspaceView& view)
{
    QStringList lines;
    for (auto* item : view.findChildren<QWidget*>("reminder")) {
        lines << item->findChild<QLabel*>("reminderTitle")->text() + " / "
                + item->findChild<QLabel*>("reminderDetail")->text();
    }
    return lines;
}

} // namespace

class WorkspaceViewTest : public QObject {
    Q_OBJECT

private slots:
    void filtersAndBadge_data();
    void filtersAndBadge();
    void inputEnabling_data();
    void inputEnabling();
    void savingClearsTheInput();
    void doneAndReviewLine_data();
    void doneAndReviewLine();
    void remindersAndEmptyList();
    void pressingARowSelectsIt();
    void locationMenuAndFirstUse();
    void connectionButtonRunsTheSetup();
};

void WorkspaceViewTest::filtersAndBadge_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("expected");
    const QString ticket = QStringLiteral("报价是否下调|");
    const QString note = QStringLiteral("客户来电询价 ");
    QTest::newRow("待我处理") << "filterMine"
                              << QStringList { ticket + "待我审核", ticket + "结果待核对", note + "clarify|待补充",
                                     note + "failed|需检查", note + "proposed|待确认归档" };
    QTest::newRow("助手处理中") << "filterAssistant"
                                << QStringList { ticket + "助手处理中", ticket + "待助手修改",
                                       ticket + "已同意 · 待助手接手", note + "saved|待助手整理" };
    QTest::newRow("全部记录") << "filterAll"
                              << QStringList { ticket + "助手处理中", ticket + "已完成", ticket + "待助手修改",
                                     ticket + "待我审核", ticket + "已同意 · 待助手接手", ticket + "结果待核对",
                                     note + "applied|已归档", note + "clarify|待补充", note + "failed|需检查",
                                     note + "proposed|待确认归档", note + "saved|待助手整理" };
}

void WorkspaceViewTest::filtersAndBadge()
{
    QFETCH(QString, button);
    QFETCH(QStringList, expected);
    AppFolders folders;
    const fs::path workspace = folders.workspace("清单", { "proposed", "clarify", "failed", "saved", "applied" },
        { "pending", "result_review", "approved", "processing", "revision_requested", "completed" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model);
    view.resize(900, 700);
    view.show();
    refreshNow(model);
    // Failed notes are listed under "待我处理" but not counted.
    QCOMPARE(view.findChild<QLabel*>("attentionBadge")->text(), QStringLiteral("待处理 4"));
    QCOMPARE(view.filter(), QStringLiteral("待我处理"));
    QTest::mouseClick(view.findChild<QPushButton*>(button), Qt::LeftButton);
    flush();
    expected.sort();
    QCOMPARE(rows(view), expected);
    QVERIFY(!view.findChild<QLabel*>("emptyList"));
}

void WorkspaceViewTest::inputEnabling_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("withWorkspace");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("empty") << "" << true << false;
    QTest::newRow("spaces and line breaks") << "  \n\t \n" << true << false;
    QTest::newRow("text") << " note \n" << true << true;
    QTest::newRow("text without workspace") << "note" << false << false;
}

void WorkspaceViewTest::inputEnabling()
{
    QFETCH(QString, input);
    QFETCH(bool, withWorkspace);
    AppFolders folders;
    const fs::path workspace = folders.workspace("输入");
    ScriptedQuestions questions;
    AppModel model(
        folders.environment(withWorkspace ? QStringList { "--native-smoke-workspace", q(workspace) } : QStringList {}),
        questions);
    WorkspaceView view(model);
    view.show();
    auto* editor = view.findChild<QPlainTextEdit*>("updateInput");
    QVERIFY(!view.findChild<QPushButton*>("saveOnly")->isEnabled());
    editor->setFocus();
    // Typed key by key; line breaks and tabs as their keys.
    for (const QChar c : input) {
        if (c == '\n')
            QTest::keyClick(editor, Qt::Key_Return);
        else if (c == '\t')
            QTest::keyClick(editor, Qt::Key_Tab);
        else
            QTest::keyClicks(editor, QString(c));
    }
    QCOMPARE(editor->toPlainText(), input);
    QTEST(view.findChild<QPushButton*>("saveOnly")->isEnabled(), "enabled");
    QTEST(view.findChild<QPushButton*>("saveAndSend")->isEnabled(), "enabled");
}

void WorkspaceViewTest::savingClearsTheInput()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("保存");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model);
    view.show();
    auto* editor = view.findChild<QPlainTextEdit*>("updateInput");
    editor->setPlainText(QStringLiteral("客户E说下月下单"));
    QTest::mouseClick(view.findChild<QPushButton*>("saveOnly"), Qt::LeftButton);
    QCOMPARE(editor->toPlainText(), QString());
    QCOMPARE(model.notes().size(), std::size_t { 1 });
    flush();
    QCOMPARE(rows(view), QStringList {}); // "saved" waits for the assistant
    QTest::mouseClick(view.findChild<QPushButton*>("filterAssistant"), Qt::LeftButton);
    flush();
    QCOMPARE(rows(view), QStringList { QStringLiteral("客户E说下月下单|待助手整理") });

    // A refusal keeps the typed text and shows the error.
    fs::remove_all(workspace);
    editor->setPlainText(QStringLiteral("客户F"));
    QTest::mouseClick(view.findChild<QPushButton*>("saveOnly"), Qt::LeftButton);
    QCOMPARE(editor->toPlainText(), QStringLiteral("客户F"));
    QVERIFY(!model.message().isEmpty());
}

void WorkspaceViewTest::doneAndReviewLine_data()
{
    QTest::addColumn<QByteArray>("reminder");
    QTest::addColumn<bool>("done");
    QTest::addColumn<QString>("line");
    QTest::newRow("done") << QByteArray(R"({"Done": true, "Due": "2026-12-20", "Owner": "小王"})") << true
                          << "复核日：2026-12-20 · 小王";
    QTest::newRow("open") << QByteArray(R"({"Done": false, "Due": "2026-12-20", "Owner": "小王"})") << false
                          << "复核日：2026-12-20 · 小王";
    QTest::newRow("Done as a string") << QByteArray(R"({"Done": "true", "Due": "", "Owner": "小李"})") << false
                                      << "复核日：待确认 · 小李";
    QTest::newRow("Done as a number") << QByteArray(R"({"Done": 1, "Owner": ""})") << false << "复核日：待确认 · ";
    QTest::newRow("no Done") << QByteArray(R"({})") << false << "复核日：待确认 · ";
}

void WorkspaceViewTest::doneAndReviewLine()
{
    QFETCH(QByteArray, reminder);
    const Record record = jsonRecord(reminder.toStdString());
    QTEST(WorkspaceView::done(record), "done");
    QTEST(WorkspaceView::reviewLine(record), "line");
}

void WorkspaceViewTest::remindersAndEmptyList()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("提醒", { "proposed" });
    AppFolders::archiveReminders(workspace, "客户甲", { { "寄样品", "小王", "2026-12-20" }, { "回访", "小李", "" } });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model);
    view.resize(900, 800);
    view.show();
    refreshNow(model);
    flush();
    QCOMPARE(reminderLines(view),
        (QStringList { "客户甲 · 寄样品 / 复核日：2026-12-20 · 小王", "客户甲 · 回访 / 复核日：待确认 · 小李" }));
    // No request or note passes "助手处理中": the empty-list text, reminders stay.
    QTest::mouseClick(view.findChild<QPushButton*>("filterAssistant"), Qt::LeftButton);
    flush();
    QVERIFY(rows(view).isEmpty());
    auto* empty = view.findChild<QLabel*>("emptyList");
    QVERIFY(empty);
    QCOMPARE(empty->text(),
        QStringLiteral("这里没有待处理事项。客户方案、判断请求和结果会集中显示，点击即可核对依据并给出意见。"));
    QCOMPARE(reminderLines(view).size(), 2);

    if (qEnvironmentVariableIsSet("CORVANTILE_WORKSPACE_VIEW_PNG")) {
        QTest::mouseClick(view.findChild<QPushButton*>("filterAll"), Qt::LeftButton);
        flush();
        view.grab().save(qEnvironmentVariable("CORVANTILE_WORKSPACE_VIEW_PNG"));
    }

    // "标记完成" ticks the first off; the refresh drops it from the list.
    QTest::mouseClick(
        view.findChildren<QWidget*>("reminder").front()->findChild<QPushButton*>("completeReminder"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
    flush();
    QCOMPARE(reminderLines(view), (QStringList { "客户甲 · 回访 / 复核日：待确认 · 小李" }));
}

void WorkspaceViewTest::pressingARowSelectsIt()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("选择", { "proposed" }, { "pending" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model);
    view.resize(900, 700);
    view.show();
    refreshNow(model);
    flush();
    QSignalSpy selected(&view, &WorkspaceView::recordSelected);
    for (auto* row : view.findChildren<WorkRow*>()) {
        QTest::mouseClick(row, Qt::LeftButton);
    }
    QCOMPARE(selected.count(), 2);
    const QString noteID = QString::fromStdString(model.notes().front().Id);
    const QString ticketID = QString::fromStdString(string(model.tickets().front(), "Id"));
    QStringList kinds { selected[0][0].toString(), selected[1][0].toString() };
    QStringList ids { selected[0][1].toString(), selected[1][1].toString() };
    QCOMPARE(kinds, (QStringList { "ticket", "note" }));
    QCOMPARE(ids, (QStringList { ticketID, noteID }));
    QCOMPARE(view.selectedKind(), QStringLiteral("note"));
    QCOMPARE(view.selectedID(), noteID);
    QVERIFY(view.showDetail());
}

void WorkspaceViewTest::locationMenuAndFirstUse()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("位置");
    ScriptedQuestions questions;
    questions.folderAnswers = { q(workspace) };
    AppModel model(folders.environment(), questions);
    WorkspaceView view(model);
    view.resize(900, 700);
    view.show();
    auto* menu = view.findChild<QMenu*>("locationMenuItems");
    auto actions = [&] {
        QStringList visible;
        for (auto* action : menu->actions()) {
            if (action->isVisible())
                visible << action->text();
        }
        return visible;
    };
    QCOMPARE(view.findChild<QLabel*>("workspaceLocation")->text(), QStringLiteral("从一个客户开始，准备你的工作区"));
    QVERIFY(view.findChild<QWidget*>("firstUse")->isVisible());
    QCOMPARE(view.findChild<QPushButton*>("prepareWorkspace")->text(), QStringLiteral("准备我的工作区"));
    // Both roads from the first screen.
    QCOMPARE(view.findChild<QPushButton*>("chooseExistingWorkspace")->text(), QStringLiteral("选择已有工作区"));
    QCOMPARE(actions(), (QStringList { "新建完整工作区", "选择已有工作区" }));

    questions.alertAnswers = { 0 }; // "仍然使用": the folder holds no customer yet
    menu->actions()[1]->trigger(); // 选择已有工作区
    QTRY_COMPARE(model.workspacePath(), q(workspace));
    QCOMPARE(view.findChild<QLabel*>("workspaceLocation")->text(), q(workspace));
    QVERIFY(!view.findChild<QWidget*>("firstUse")->isVisible());
    QCOMPARE(actions(), (QStringList { "新建完整工作区", "选择已有工作区", "在文件管理器打开" }));
    menu->actions()[2]->trigger();
    QCOMPARE(questions.opened.size(), std::size_t { 1 });
    QCOMPARE(questions.opened[0], QUrl::fromLocalFile(q(workspace)));
}

void WorkspaceViewTest::connectionButtonRunsTheSetup()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    WorkspaceView view(model);
    view.show();
    auto* button = view.findChild<QPushButton*>("connectionStatus");
    QCOMPARE(button->text(), QStringLiteral("尚未连接助手"));
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(model.message(), QStringLiteral("请先创建或选择工作区"));
}

QTEST_MAIN(WorkspaceViewTest)
#include "WorkspaceViewTest.moc"
