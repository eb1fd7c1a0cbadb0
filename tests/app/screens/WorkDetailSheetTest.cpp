// The review sheet on hand-made records: the buttons for every status of both
// record kinds, the event cards' texts, the question before a clarification
// drops a proposal, and which outputs may open themselves.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/model/AppModel.h"
#include "app/model/WorkDetail.h"
#include "app/screens/WorkDetailSheet.h"
#include "tests/app/AppFixture.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

const std::string kNoteID = "0123456789abcdef0123456789abcdef";
const std::string kTicketID = "fedcba9876543210fedcba9876543210";

// A workspace holding one note and one decision request written as the store
// writes them; `proposal` adds an archive proposal to the note.
fs::path workspace(const AppFolders& folders, const std::string& noteStatus, bool proposal,
    const std::string& ticketStatus)
{
    const fs::path root = folders.workspace("审核");
    Record note = { { "Schema", 1 }, { "Revision", 2 }, { "Id", kNoteID }, { "Text", "客户来电" },
        { "CreatedAt", "2026-12-01T08:00:00.000Z" }, { "UpdatedAt", "2026-12-01T08:00:00.000Z" },
        { "Status", noteStatus }, { "Clarification", "" }, { "LastError", "" }, { "DecisionFeedback", "" } };
    if (proposal) {
        note["Proposal"] = Record { { "Id", "p1" }, { "NoteRevision", 2 }, { "Summary", "整理" },
            { "Questions", Json::array() }, { "Events", Json::array() } };
    }
    writeFile(root / ".corvantile/customer-inbox/notes" / (kNoteID + ".json"), jsonData(note));
    const Record ticket = { { "Schema", 1 }, { "Id", kTicketID }, { "Revision", 1 }, { "Kind", "prepare" },
        { "Title", "报价是否下调" }, { "Customer", "示例客户" }, { "CustomerId", "" }, { "ContextVersion", "" },
        { "Question", "客户要求降价 5%" }, { "Recommendation", "" }, { "Sources", Json::array() },
        { "Status", ticketStatus }, { "Feedback", "" }, { "Result", "" }, { "Outputs", Json::array() },
        { "OutputHashes", Json::object() }, { "History", Json::array() }, { "CreatedAt", "2026-12-01T08:00:00.000Z" },
        { "UpdatedAt", "2026-12-01T08:00:00.000Z" } };
    writeFile(root / ".corvantile/decisions/tickets" / (kTicketID + ".json"), jsonData(ticket));
    return root;
}

QStringList buttons(WorkDetailSheet& sheet)
{
    QStringList labels;
    for (auto* button : sheet.findChildren<QPushButton*>()) {
        if (button->objectName().startsWith("detail")) {
            labels << button->text();
        }
    }
    return labels;
}

} // namespace

class WorkDetailSheetTest : public QObject {
    Q_OBJECT

private slots:
    void buttonsFollowTheStatus_data();
    void buttonsFollowTheStatus();
    void eventCardTexts_data();
    void eventCardTexts();
    void clarifyingAProposalAsksFirst_data();
    void clarifyingAProposalAsksFirst();
    void outputsOpenOnlyAsDocuments_data();
    void outputsOpenOnlyAsDocuments();
};

void WorkDetailSheetTest::buttonsFollowTheStatus_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("proposal");
    QTest::addColumn<QStringList>("expected");
    const QStringList decide { "返回", "拒绝", "修改意见", "同意", "交给助手继续" };
    const QStringList review { "返回", "退回修改", "确认完成", "交给助手继续" };
    const QStringList rearrange { "返回", "重新安排", "交给助手继续" };
    const QStringList handOnly { "返回", "交给助手继续" };
    QTest::newRow("ticket pending") << "ticket" << "pending" << false << decide;
    QTest::newRow("ticket result_review") << "ticket" << "result_review" << false << review;
    QTest::newRow("ticket approved") << "ticket" << "approved" << false << rearrange;
    QTest::newRow("ticket processing") << "ticket" << "processing" << false << rearrange;
    QTest::newRow("ticket revision_requested") << "ticket" << "revision_requested" << false << rearrange;
    QTest::newRow("ticket completed") << "ticket" << "completed" << false << handOnly;
    QTest::newRow("ticket rejected") << "ticket" << "rejected" << false << handOnly;
    QTest::newRow("ticket unknown") << "ticket" << "archived_elsewhere" << false << handOnly;

    const QStringList archive { "返回", "保存补充", "拒绝方案", "确认归档" };
    const QStringList organise { "返回", "保存补充", "交给助手整理" };
    QTest::newRow("note proposed") << "note" << "proposed" << true << archive;
    QTest::newRow("note proposed without proposal") << "note" << "proposed" << false << organise;
    QTest::newRow("note applied") << "note" << "applied" << false << QStringList { "返回", "撤销本次归档" };
    for (const char* status : { "saved", "clarify", "failed", "undone", "rejected" }) {
        QTest::newRow(qPrintable(QStringLiteral("note %1").arg(status))) << "note" << status << false << organise;
    }
}

void WorkDetailSheetTest::buttonsFollowTheStatus()
{
    QFETCH(QString, kind);
    QFETCH(QString, status);
    QFETCH(bool, proposal);
    QFETCH(QStringList, expected);
    AppFolders folders;
    const bool ticket = kind == "ticket";
    const fs::path root
        = workspace(folders, ticket ? "saved" : status.toStdString(), proposal, ticket ? status.toStdString() : "pending");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);
    WorkDetailSheet sheet(model, kind, QString::fromStdString(ticket ? kTicketID : kNoteID));
    QCOMPARE(sheet.detail().error(), QString());
    QCOMPARE(string(sheet.detail().record(), "Status"), status.toStdString());
    QCOMPARE(buttons(sheet), expected);
    QCOMPARE(sheet.findChild<QLabel*>("detailTitle")->text(), ticket ? QStringLiteral("核对工单与依据") : QStringLiteral("核对本次归档"));
}

void WorkDetailSheetTest::eventCardTexts_data()
{
    QTest::addColumn<QString>("customer");
    QTest::addColumn<QString>("eventDate");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("named customer, dated")
        << "Acme" << "2026-12-01"
        << QStringList { "客户 / 项目|Acme / 水槽", "事实|两百台\n含安装", "待核问题|交期？", "下一步|寄样 · 我 · 2026-12-20",
               "来源 / 事件日期|电话 / 2026-12-01" };
    QTest::newRow("unknown customer, no date")
        << "" << ""
        << QStringList { "客户 / 项目| / 水槽", "事实|两百台\n含安装", "待核问题|交期？", "下一步|寄样 · 我 · 2026-12-20",
               "来源 / 事件日期|电话 / 未明确" };
}

void WorkDetailSheetTest::eventCardTexts()
{
    QFETCH(QString, customer);
    QFETCH(QString, eventDate);
    QFETCH(QStringList, expected);
    const Record event = { { "CustomerId", "x" }, { "Project", "水槽" }, { "Facts", Json::array({ "两百台", "含安装" }) },
        { "Judgments", Json::array() }, { "OpenQuestions", Json::array({ "交期？" }) }, { "NextAction", "寄样" },
        { "Owner", "我" }, { "DueDate", "2026-12-20" }, { "Source", "电话" }, { "EventDate", eventDate.toStdString() } };
    QStringList shown;
    for (const auto& [title, text] : WorkDetail::eventCard(event, customer)) {
        if (!text.isEmpty()) { // empty blocks are not shown
            shown << title + "|" + text;
        }
    }
    QCOMPARE(shown, expected);
    // The next step always shows, even with nothing in it.
    const auto empty = WorkDetail::eventCard(Record::object(), QString());
    QCOMPARE(empty[5], (WorkDetail::Section { "下一步", " ·  · " }));
    QCOMPARE(empty[6], (WorkDetail::Section { "来源 / 事件日期", " / 未明确" }));
}

void WorkDetailSheetTest::clarifyingAProposalAsksFirst_data()
{
    QTest::addColumn<bool>("proposal");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("saved");
    QTest::newRow("proposal, continue") << true << 0 << true << true;
    QTest::newRow("proposal, cancel") << true << 1 << true << false;
    QTest::newRow("proposal, dismissed") << true << -1 << true << false;
    QTest::newRow("no proposal") << false << 1 << false << true;
}

void WorkDetailSheetTest::clarifyingAProposalAsksFirst()
{
    QFETCH(bool, proposal);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, saved);
    AppFolders folders;
    const fs::path root = workspace(folders, proposal ? "proposed" : "saved", proposal, "pending");
    ScriptedQuestions questions;
    questions.alertAnswers = { answer };
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);
    WorkDetailSheet sheet(model, "note", QString::fromStdString(kNoteID));
    sheet.findChild<QPlainTextEdit*>("detailFeedback")->setPlainText(QStringLiteral("客户要的是 300 台"));
    for (auto* button : sheet.findChildren<QPushButton*>()) {
        if (button->text() == "保存补充") {
            QTest::mouseClick(button, Qt::LeftButton);
            break;
        }
    }
    QCOMPARE(questions.alerts.size(), std::size_t(asked ? 1 : 0));
    if (asked) {
        QCOMPARE(questions.alerts[0].title, QStringLiteral("保存补充会退回当前方案，助手需要重新整理。继续保存？"));
        QCOMPARE(questions.alerts[0].buttons, (QStringList { "继续保存", "取消" }));
    }
    const Record note = BusinessStore(root).note(kNoteID);
    QCOMPARE(string(note, "Clarification"), saved ? std::string("客户要的是 300 台") : std::string());
    QCOMPARE(note.contains("Proposal") && note["Proposal"].is_object(), proposal && !saved);
    // A saved clarification empties the comment; a cancelled one keeps it.
    QCOMPARE(sheet.findChild<QPlainTextEdit*>("detailFeedback")->toPlainText().isEmpty(), saved);
}

void WorkDetailSheetTest::outputsOpenOnlyAsDocuments_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("opens"); // relative to the workspace; empty: nothing
    QTest::newRow("document") << "甲\\报价单.pdf" << "甲/报价单.pdf";
    QTest::newRow("shell script") << "甲\\run.sh" << "甲";
    QTest::newRow("launcher") << "甲\\报价.desktop" << "甲";
    QTest::newRow("executable") << "甲\\报价" << "甲";
    QTest::newRow("script without suffix") << "甲\\说明" << "甲";
    QTest::newRow("application folder") << "甲\\Tool.app" << "甲";
    QTest::newRow("link") << "甲\\链接.pdf" << ""; // the store refuses links
    QTest::newRow("outside the workspace") << "..\\外面.pdf" << "";
}

void WorkDetailSheetTest::outputsOpenOnlyAsDocuments()
{
    QFETCH(QString, entry);
    QFETCH(QString, opens);
    AppFolders folders;
    const fs::path root = workspace(folders, "saved", false, "result_review");
    writeFile(root / "甲/报价单.pdf", "%PDF-1.4");
    writeFile(root / "甲/run.sh", "echo hi\n");
    writeFile(root / "甲/报价.desktop", "[Desktop Entry]\nExec=true\n");
    writeFile(root / "甲/报价", "binary");
    fs::permissions(root / "甲/报价", fs::perms::owner_exec, fs::perm_options::add);
    writeFile(root / "甲/说明", "#!/bin/sh\necho hi\n");
    fs::create_directories(root / "甲/Tool.app/Contents");
    fs::create_symlink(root / "甲/报价单.pdf", root / "甲/链接.pdf");
    writeFile(folders.root() / "外面.pdf", "%PDF-1.4");

    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);
    WorkDetail detail(model, "ticket", QString::fromStdString(kTicketID));
    detail.openOutput(entry);
    if (opens.isEmpty()) {
        QVERIFY(questions.opened.empty());
        return;
    }
    QCOMPARE(questions.opened.size(), std::size_t(1));
    QCOMPARE(questions.opened[0].toLocalFile(), q(fs::canonical(root) / opens.toStdString()));
}

QTEST_MAIN(WorkDetailSheetTest)
#include "WorkDetailSheetTest.moc"
