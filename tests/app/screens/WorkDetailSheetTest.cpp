// The review sheet on hand-made records: the buttons for every status of both
// record kinds, the event cards' texts, the question before a clarification
// drops a proposal, and which outputs may open themselves; stored texts shown
// exactly, a decision made once, long texts kept inside the sheet, the ways out
// of a stale or refused view, and the sheet read by keyboard and screen reader.
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include "app/model/AppModel.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/WorkDetail.h"
#include "app/screens/WorkDetailSheet.h"
#include "app/screens/Widgets.h"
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
    // Each call makes a fresh workspace named "审核" under the test's folders, so every test row
    // starts from the same two records and nothing else.
    const fs::path root = folders.workspace("审核");
    // The note sits at Revision 2 and the optional proposal below carries NoteRevision 2, so the
    // proposal refers to the note's current revision.
    Record note = { { "Schema", 1 }, { "Revision", 2 }, { "Id", kNoteID }, { "Text", "客户来电" },
        { "CreatedAt", "2026-12-01T08:00:00.000Z" }, { "UpdatedAt", "2026-12-01T08:00:00.000Z" },
        { "Status", noteStatus }, { "Clarification", "" }, { "LastError", "" }, { "DecisionFeedback", "" } };
    // Only with `proposal` set does the note get a Proposal member; "proposed" without one is a
    // separate case that shows the organise buttons instead of the archive ones.
    if (proposal) {
        note["Proposal"] = Record { { "Id", "p1" }, { "NoteRevision", 2 }, { "Summary", "整理" },
            { "Questions", Json::array() }, { "Events", Json::array() } };
    }
    // Written straight to the place the store reads notes from, bypassing the store, so any status
    // string, including ones the store would never set, can be tested.
    writeFile(root / ".corvantile/customer-inbox/notes" / (kNoteID + ".json"), jsonData(note));
    // CustomerId and ContextVersion start empty; editRequest fills them when a test needs the
    // request tied to a real customer folder.
    const Record ticket = { { "Schema", 1 }, { "Id", kTicketID }, { "Revision", 1 }, { "Kind", "prepare" },
        { "Title", "报价是否下调" }, { "Customer", "示例客户" }, { "CustomerId", "" }, { "ContextVersion", "" },
        { "Question", "客户要求降价 5%" }, { "Recommendation", "" }, { "Sources", Json::array() },
        { "Status", ticketStatus }, { "Feedback", "" }, { "Result", "" }, { "Outputs", Json::array() },
        { "OutputHashes", Json::object() }, { "History", Json::array() }, { "CreatedAt", "2026-12-01T08:00:00.000Z" },
        { "UpdatedAt", "2026-12-01T08:00:00.000Z" } };
    // The ticket's file name is its id plus ".json", the same rule staleSheetReloadsInPlace and
    // sheetFollowsItsRecord use to rewrite it in place.
    writeFile(root / ".corvantile/decisions/tickets" / (kTicketID + ".json"), jsonData(ticket));
    return root;
}

// A note in `root` with a proposal for the customer folder `folder` (created
// with its three files), written through the store as the assistant would;
// with `ask` the proposal also asks `text` back (the note then waits for a
// clarification).
std::string proposedNote(const fs::path& root, const std::string& folder, const std::string& text, bool ask = false)
{
    // The three files are written before the store is opened so that store.customers() below
    // already sees this folder as a customer.
    writeFile(root / folder / "05-状态卡.md", "# 状态卡\n");
    writeFile(root / folder / "01-开发日志.md", "# 开发日志\n");
    writeFile(root / folder / "00-客户总览.md", "# 总览\n");
    const BusinessStore store(root);
    std::string customerID;
    // Picks the customer whose Name equals `folder`, else the first one listed: with customers
    // "Acme" then "甲" and folder "甲", Acme is taken first (id still empty) and then replaced by
    // the match; later non-matching entries never overwrite a match.
    for (const auto& customer : store.customers()) {
        if (string(customer, "Name") == folder || customerID.empty()) {
            customerID = string(customer, "Id");
        }
    }
    // The event carries the customer's current context version, read after the three files exist,
    // so the proposal is written against what is on disk now.
    const std::string version = string(store.context(customerID), "ContextVersion");
    const Json events = Json::array({ Record { { "CustomerId", customerID }, { "ContextVersion", version },
        { "Project", "水槽" }, { "Contact", "" }, { "Summary", "客户询价" }, { "Source", "电话" },
        { "EventDate", "" }, { "DueDate", "" }, { "NextAction", "寄样" }, { "Owner", "我" },
        { "Facts", Json::array({ text }) }, { "Judgments", Json::array() }, { "TeamOpinions", Json::array() },
        { "OpenQuestions", Json::array() } } });
    // store.add creates the note from the raw text; its Id is the one the sheet is later opened
    // with.
    const std::string id = string(store.add(text), "Id");
    // Revision 1 is the revision of the note just added; with `ask` the proposal's Questions holds
    // `text`, which is what the "需要补充" section later shows.
    store.propose(id, 1, Record { { "Summary", text }, { "Questions", ask ? Json::array({ text }) : Json::array() }, { "Events", events } });
    return id;
}

// Points the fixture's decision request at the customer folder `folder` and
// sets `members`.
void editRequest(const fs::path& root, const std::string& folder, const Record& members)
{
    // Same path as the workspace helper wrote, so edits land on the fixture's one request.
    const fs::path file = root / ".corvantile/decisions/tickets" / (kTicketID + ".json");
    Record ticket = jsonRecord(readFile(file));
    const BusinessStore store(root);
    // Only a customer named exactly `folder` links the request; with no match CustomerId and
    // ContextVersion keep their earlier values.
    for (const auto& customer : store.customers()) {
        if (string(customer, "Name") == folder) {
            ticket["CustomerId"] = string(customer, "Id");
            ticket["ContextVersion"] = string(store.context(string(customer, "Id")), "ContextVersion");
        }
    }
    // `members` are applied after the customer link, so a test can still override CustomerId or
    // any other field, and an empty object changes nothing more.
    for (const auto& [key, value] : members.items()) {
        ticket[key] = value;
    }
    // Rewritten as a whole file; the store is expected to read the new contents on its next load.
    writeFile(file, jsonData(ticket));
}

// Waits until the sheet has read its details and its buttons take presses.
void settle(WorkDetailSheet& sheet)
{
    // Details first, with a long timeout for the first read; settled is only waited for once the
    // details are there.
    QTRY_VERIFY_WITH_TIMEOUT(sheet.detail().detailsReady(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(sheet.settled(), 5000);
}

// Matches the visible text or the accessible name, because the output button keeps its text empty
// and shows its words in a child label.
QPushButton* button(QWidget& sheet, const QString& label)
{
    for (auto* button : sheet.findChildren<QPushButton*>()) {
        // Hidden buttons are skipped so a button that exists but is not shown for the current
        // status is reported as missing (nullptr).
        if (button->isVisible() && (button->text() == label || button->accessibleName() == label)) {
            return button;
        }
    }
    return nullptr;
}

// Presses whatever is under `point` of the sheet now, as a second press of the
// mouse at the same place would.
void pressAt(QWidget& sheet, QPoint point)
{
    // Looks up whatever widget now sits at `point`; after a decision the layout may have changed,
    // so this may be a different button or nothing at all, in which case no click is sent.
    QWidget* target = sheet.childAt(point);
    if (target) {
        // The click position is mapped from sheet coordinates into the target's own coordinates so
        // it lands on the same screen spot.
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&sheet, point));
    }
}

// With CORVANTILE_SHOTS set to a folder, the sheet is saved there (run under
// Xvfb for the real platform).
void shoot(QWidget* widget, const char* name)
{
    // With the variable unset or empty no picture is taken and the call has no effect.
    const QString folder = qEnvironmentVariable("CORVANTILE_SHOTS");
    if (!folder.isEmpty()) {
        // Pending events are processed first so the grab shows the latest layout and paint.
        QCoreApplication::processEvents();
        widget->grab().save(folder + "/" + name);
    }
}

QString accessibleName(QWidget* widget)
{
    // The accessible interface can be absent; an empty name is returned then, which makes the
    // comparisons in the tests fail instead of crashing.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QString();
}

// Collects only buttons whose object name starts with "detail", in the order findChildren returns
// them; the expected lists compare both membership and that order.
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

// Each slot builds its own workspace through AppFolders and its own AppModel, so rows and tests
// share no records.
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
    void storedTextsShownExactly_data();
    void storedTextsShownExactly();
    void aDecisionHappensOnce_data();
    void aDecisionHappensOnce();
    void longTextsStayInsideTheSheet();
    void staleSheetReloadsInPlace();
    void sheetFollowsItsRecord_data();
    void sheetFollowsItsRecord();
    void unreadableRecordOffersNoDecision();
    void refusedPreviewOffersTheAssistant();
    void keyboardAndScreenReaderReachEverything();
};

// One row per status of each kind; `kind` picks which record the sheet opens, and the other record
// gets a neutral status.
void WorkDetailSheetTest::buttonsFollowTheStatus_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("proposal");
    QTest::addColumn<QStringList>("expected");
    // A pending ticket offers the full decision set; the four lists are the whole button row, "返回"
    // included, in order.
    const QStringList decide { "返回", "拒绝", "修改意见", "同意", "交给助手继续" };
    const QStringList review { "返回", "退回修改", "确认完成", "交给助手继续" };
    const QStringList rearrange { "返回", "重新安排", "交给助手继续" };
    const QStringList handOnly { "返回", "交给助手继续" };
    QTest::newRow("ticket pending") << "ticket" << "pending" << false << decide;
    QTest::newRow("ticket result_review") << "ticket" << "result_review" << false << review;
    QTest::newRow("ticket approved") << "ticket" << "approved" << false << rearrange;
    // Approved, processing and revision_requested all share the rearrange set.
    QTest::newRow("ticket processing") << "ticket" << "processing" << false << rearrange;
    QTest::newRow("ticket revision_requested") << "ticket" << "revision_requested" << false << rearrange;
    QTest::newRow("ticket completed") << "ticket" << "completed" << false << handOnly;
    QTest::newRow("ticket rejected") << "ticket" << "rejected" << false << handOnly;
    // A status the sheet does not know falls back to the hand-over buttons only.
    QTest::newRow("ticket unknown") << "ticket" << "archived_elsewhere" << false << handOnly;

    const QStringList archive { "返回", "保存补充", "拒绝方案", "确认归档" };
    const QStringList organise { "返回", "保存补充", "交给助手整理" };
    // The archive set appears only when a proposed note also holds a Proposal object; without it
    // the note gets the organise set.
    QTest::newRow("note proposed") << "note" << "proposed" << true << archive;
    QTest::newRow("note proposed without proposal") << "note" << "proposed" << false << organise;
    QTest::newRow("note applied") << "note" << "applied" << false << QStringList { "返回", "撤销本次归档" };
    // Row names are built as "note saved", "note clarify" and so on, one row per status.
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
    // The sheet is never shown; the buttons are checked as created for the stored status.
    WorkDetailSheet sheet(model.session(), kind, QString::fromStdString(ticket ? kTicketID : kNoteID));
    QCOMPARE(sheet.detail().error(), QString());
    // The status read back must equal the stored one, so even "archived_elsewhere" is kept and not
    // rewritten.
    QCOMPARE(string(sheet.detail().record(), "Status"), status.toStdString());
    QCOMPARE(buttons(sheet), expected);
    // The title depends only on the record kind, not on the status.
    QCOMPARE(sheet.findChild<QLabel*>("detailTitle")->text(), ticket ? QStringLiteral("核对工单与依据") : QStringLiteral("核对本次归档"));
}

void WorkDetailSheetTest::eventCardTexts_data()
{
    QTest::addColumn<QString>("customer");
    QTest::addColumn<QString>("eventDate");
    QTest::addColumn<QStringList>("expected");
    // Next step joins action, owner and due date with " · "; source and event date are joined with
    // " / ".
    QTest::newRow("named customer, dated")
        << "Acme" << "2026-12-01"
        << QStringList { "客户 / 项目|Acme / 水槽", "事实|两百台\n含安装", "待核问题|交期？", "下一步|寄样 · 我 · 2026-12-20",
               "来源 / 事件日期|电话 / 2026-12-01" };
    // An empty customer still leaves the " / " before the project, and an empty event date is
    // shown as "未明确".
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
    // Judgments is an empty array, so its section has empty text and is dropped by the filter
    // below; the two facts become one text joined by a line feed.
    const Record event = { { "CustomerId", "x" }, { "Project", "水槽" }, { "Facts", Json::array({ "两百台", "含安装" }) },
        { "Judgments", Json::array() }, { "OpenQuestions", Json::array({ "交期？" }) }, { "NextAction", "寄样" },
        { "Owner", "我" }, { "DueDate", "2026-12-20" }, { "Source", "电话" }, { "EventDate", eventDate.toStdString() } };
    QStringList shown;
    // eventCard returns title and text pairs; the test joins them as "title|text" to compare whole
    // cards at once.
    for (const auto& [title, text] : WorkDetail::eventCard(event, customer)) {
        if (!text.isEmpty()) { // empty blocks are not shown
            shown << title + "|" + text;
        }
    }
    QCOMPARE(shown, expected);
    // Without a next step there is no "下一步" section (an empty one is not
    // shown); an owner or date alone says nothing, and missing parts leave no
    // stray separators.
    const auto empty = WorkDetail::eventCard(Record::object(), QString());
    // The indexes 5 and 6 rely on eventCard returning its sections in a fixed order with empty
    // ones kept in place.
    QCOMPARE(empty[5], (WorkDetail::Section { "下一步", "" }));
    // With no source and no date the text is " / 未明确": the separator stays and the missing date
    // gets the placeholder.
    QCOMPARE(empty[6], (WorkDetail::Section { "来源 / 事件日期", " / 未明确" }));
    const auto ownerOnly = WorkDetail::eventCard(Record { { "Owner", "我" } }, QString());
    QCOMPARE(ownerOnly[5], (WorkDetail::Section { "下一步", "" }));
    // With no due date the text ends at the owner, "寄样 · 我", without a trailing separator.
    const auto undated = WorkDetail::eventCard(Record { { "NextAction", "寄样" }, { "Owner", "我" } }, QString());
    QCOMPARE(undated[5], (WorkDetail::Section { "下一步", "寄样 · 我" }));
}

// `answer` is the index of the pressed alert button: 0 is "继续保存", 1 is "取消", -1 stands for the
// alert closed without a choice.
void WorkDetailSheetTest::clarifyingAProposalAsksFirst_data()
{
    QTest::addColumn<bool>("proposal");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("saved");
    QTest::newRow("proposal, continue") << true << 0 << true << true;
    QTest::newRow("proposal, cancel") << true << 1 << true << false;
    QTest::newRow("proposal, dismissed") << true << -1 << true << false;
    // Without a proposal no question is asked, so the queued answer 1 is never consumed and the
    // clarification is saved.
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
    // The scripted questions hand back this answer to the first alert shown.
    questions.alertAnswers = { answer };
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);
    WorkDetailSheet sheet(model.session(), "note", QString::fromStdString(kNoteID));
    // The comment is typed before the sheet settles; it must survive the settle.
    sheet.findChild<QPlainTextEdit*>("detailFeedback")->setPlainText(QStringLiteral("客户要的是 300 台"));
    settle(sheet);
    // Clicks the first button with that text; if none exists nothing is clicked and the checks
    // below fail.
    for (auto* button : sheet.findChildren<QPushButton*>()) {
        if (button->text() == "保存补充") {
            QTest::mouseClick(button, Qt::LeftButton);
            break;
        }
    }
    // Exactly one alert when a proposal would be dropped, none otherwise.
    QCOMPARE(questions.alerts.size(), std::size_t(asked ? 1 : 0));
    if (asked) {
        QCOMPARE(questions.alerts[0].title, QStringLiteral("保存补充会退回当前方案，助手需要重新整理。继续保存？"));
        QCOMPARE(questions.alerts[0].buttons, (QStringList { "继续保存", "取消" }));
    }
    // Read through a fresh store so the check sees what reached disk, not the sheet's copy.
    const Record note = BusinessStore(root).note(kNoteID);
    QCOMPARE(string(note, "Clarification"), saved ? std::string("客户要的是 300 台") : std::string());
    // The proposal survives only when there was one and the save was cancelled or dismissed.
    QCOMPARE(note.contains("Proposal") && note["Proposal"].is_object(), proposal && !saved);
    // A saved clarification empties the comment; a cancelled one keeps it.
    QCOMPARE(sheet.findChild<QPlainTextEdit*>("detailFeedback")->toPlainText().isEmpty(), saved);
}

void WorkDetailSheetTest::outputsOpenOnlyAsDocuments_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("opens"); // relative to the workspace; empty: nothing
    // Entries are stored with `\` as separator; `opens` uses '/' and names the path handed to the
    // system, relative to the workspace.
    QTest::newRow("document") << "甲\\报价单.pdf" << "甲/报价单.pdf";
    // For anything that is not a plain document the containing folder "甲" is opened instead of the
    // file.
    QTest::newRow("shell script") << "甲\\run.sh" << "甲";
    QTest::newRow("launcher") << "甲\\报价.desktop" << "甲";
    QTest::newRow("executable") << "甲\\报价" << "甲";
    QTest::newRow("script without suffix") << "甲\\说明" << "甲";
    QTest::newRow("application folder") << "甲\\Tool.app" << "甲";
    QTest::newRow("link") << "甲\\链接.pdf" << ""; // the store refuses links
    // An entry climbing out of the workspace opens nothing, though the file it names exists.
    QTest::newRow("outside the workspace") << "..\\外面.pdf" << "";
}

void WorkDetailSheetTest::outputsOpenOnlyAsDocuments()
{
    QFETCH(QString, entry);
    QFETCH(QString, opens);
    AppFolders folders;
    // The ticket is in result_review, where outputs are offered.
    const fs::path root = workspace(folders, "saved", false, "result_review");
    writeFile(root / "甲/报价单.pdf", "%PDF-1.4");
    writeFile(root / "甲/run.sh", "echo hi\n");
    writeFile(root / "甲/报价.desktop", "[Desktop Entry]\nExec=true\n");
    writeFile(root / "甲/报价", "binary");
    // The owner execute bit makes this file an executable though its contents are plain text.
    fs::permissions(root / "甲/报价", fs::perms::owner_exec, fs::perm_options::add);
    writeFile(root / "甲/说明", "#!/bin/sh\necho hi\n");
    // A folder named like an application bundle, with a Contents folder inside.
    fs::create_directories(root / "甲/Tool.app/Contents");
    // A symbolic link to the real PDF; the link itself is the entry tested.
    fs::create_symlink(root / "甲/报价单.pdf", root / "甲/链接.pdf");
    // Written one level above the workspace, which is where "..\\外面.pdf" points.
    writeFile(folders.root() / "外面.pdf", "%PDF-1.4");

    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);
    // WorkDetail is used without a sheet; openOutput reports what it opens through the scripted
    // questions.
    WorkDetail detail(model.session(), "ticket", QString::fromStdString(kTicketID));
    detail.openOutput(entry);
    if (opens.isEmpty()) {
        // A refused entry must not open anything, not even the folder.
        QVERIFY(questions.opened.empty());
        return;
    }
    QCOMPARE(questions.opened.size(), std::size_t(1));
    // Compared against the canonical workspace path, so a temp folder reached through links still
    // matches.
    QCOMPARE(questions.opened[0].toLocalFile(), q(fs::canonical(root) / opens.toStdString()));
}

void WorkDetailSheetTest::storedTextsShownExactly_data()
{
    QTest::addColumn<QString>("stored");
    // Each row is markup, an entity or an ampersand that must reach the screen as typed, not
    // rendered.
    QTest::newRow("font") << "<font color=white>不要</font>同意降价";
    QTest::newRow("entity") << "型号 &lt;A12&gt; 缺货";
    QTest::newRow("bold") << "<b>加粗</b>的报价";
    QTest::newRow("break") << "第一行<br>第二行";
    QTest::newRow("ampersand") << "R&D报价";
    QTest::newRow("spaced ampersand") << "A & B";
}

void WorkDetailSheetTest::storedTextsShownExactly()
{
    QFETCH(QString, stored);
    const std::string text = stored.toStdString();
    // Folder names cannot hold '/', so the folder carries the hostile parts it can.
    const std::string folder = "R&D <i>甲 &lt;x&gt;";
    AppFolders folders;
    const fs::path root = workspace(folders, "saved", false, "result_review");
    // Asking back puts the text into the "需要补充" section as well.
    const std::string noteID = proposedNote(root, folder, text, true);
    // The output entry is folder, `\`, text and ".pdf", so the stored text also ends up in a file
    // name.
    const std::string output = folder + "\\" + text + ".pdf";
    // The overview's content becomes the raw text, shown later in the request's document group.
    writeFile(root / folder / "00-客户总览.md", text);
    // Links the request to the folder and makes both its question and its one output carry the
    // text.
    editRequest(root, folder, { { "Question", text }, { "Outputs", Json::array({ output }) } });

    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);

    // The note: its words, the summary, the questions, the facts of its card.
    WorkDetailSheet note(model.session(), "note", QString::fromStdString(noteID));
    settle(note);
    QMap<QString, QString> shown;
    // Every section label must be plain text, so Qt never interprets its markup; the accessible
    // description holds the section title and keys the map.
    for (auto* label : note.findChildren<QLabel*>("sectionText")) {
        QCOMPARE(label->textFormat(), Qt::PlainText);
        shown[label->accessibleDescription()] = label->text();
        // The screen reader reads the same text as the screen, untouched.
        QCOMPARE(accessibleName(label), label->text());
    }
    for (const char* title : { "原话", "整理结果", "需要补充", "事实" }) {
        QCOMPARE(shown.value(QString::fromUtf8(title)), stored);
    }
    // The customer line starts with the folder name as stored, followed by " / " and the project.
    QVERIFY2(shown.value("客户 / 项目").startsWith(QString::fromStdString(folder) + " / "),
        qPrintable(shown.value("客户 / 项目")));

    // The request: the question, the document's title and text, the output button.
    WorkDetailSheet request(model.session(), "ticket", QString::fromStdString(kTicketID));
    settle(request);
    QString question;
    for (auto* label : request.findChildren<QLabel*>("sectionText")) {
        // Finds the question by its section title; the last match wins if there were several.
        if (label->accessibleDescription() == "需要判断什么") {
            question = label->text();
        }
    }
    QCOMPARE(question, stored);
    bool documentShown = false;
    for (auto* title : request.findChildren<QLabel*>("documentGroupTitle")) {
        // Stored with `\`, shown with the system's separator.
        if (title->text() == QString::fromStdString(folder + "/00-客户总览.md").replace('\\', '/')) {
            documentShown = true;
            // The body label is found under the title's parent, the group holding both.
            auto* body = title->parentWidget()->findChild<QLabel*>("documentGroupText");
            QCOMPARE(body->text(), stored);
        }
    }
    QVERIFY(documentShown);
    auto* open = request.findChild<QPushButton*>("outputButton");
    QVERIFY(open);
    // The expected label shows the stored `\` turned into '/'.
    const QString label = QStringLiteral("打开结果：") + QString::fromStdString(output).replace('\\', '/');
    // The visible text lives in the button's child label, not in the button itself.
    QCOMPARE(open->findChild<QLabel*>()->text(), label);
    QCOMPARE(accessibleName(open), label);
    // No keyboard mnemonic: the button's own text, where Qt looks for one, is empty.
    QVERIFY(open->text().isEmpty());
    // With "R&D" or "A & B" in the label, an empty shortcut shows no Alt key was taken from the
    // ampersand.
    QVERIFY(open->shortcut().isEmpty());
}

void WorkDetailSheetTest::aDecisionHappensOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("press");
    // A doubled press is the normal press plus two more at the same spot after 30 ms and 80 ms.
    QTest::addColumn<bool>("doubled"); // a second press at the same place right after
    QTest::addColumn<QString>("status"); // the record's status afterwards
    QTest::newRow("archive, double press") << "note" << "确认归档" << true << "applied";
    // A press that comes while the sheet is still settling changes nothing: the status stays as it
    // was.
    QTest::newRow("archive, press while settling") << "note" << "确认归档" << false << "proposed";
    QTest::newRow("approve, double press") << "ticket" << "同意" << true << "approved";
    QTest::newRow("approve, press while settling") << "ticket" << "同意" << false << "pending";
}

void WorkDetailSheetTest::aDecisionHappensOnce()
{
    QFETCH(QString, kind);
    QFETCH(QString, press);
    QFETCH(bool, doubled);
    QFETCH(QString, status);
    AppFolders folders;
    // The fixture's own note stays "saved"; proposedNote adds a separate note for "Acme", and that
    // is the one opened.
    const fs::path root = workspace(folders, "saved", false, "pending");
    const std::string noteID = proposedNote(root, "Acme", "客户来电询价");
    // An empty members object only ties the request to the Acme folder.
    editRequest(root, "Acme", Record::object());
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);
    const bool ticket = kind == "ticket";
    WorkDetailSheet sheet(model.session(), kind, QString::fromStdString(ticket ? kTicketID : noteID));
    // A fixed size keeps button positions stable between the press and the follow-up presses.
    sheet.resize(760, 700);
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    QTRY_VERIFY_WITH_TIMEOUT(sheet.detail().detailsReady(), 20000);
    if (doubled) {
        settle(sheet);
    } else {
        // Laid out anew just now: the press comes within the settle time.
        emit sheet.detail().recordChanged();
    }
    QCoreApplication::processEvents();
    // The button is looked up after processing events, so a freshly laid-out row is found.
    QPushButton* pressed = button(sheet, press);
    // On failure the message lists the visible buttons and the sheet's error.
    QVERIFY2(pressed, qPrintable(buttons(sheet).join(",") + sheet.detail().error()));
    // The spot is taken before the click, because the decision can rebuild the button row and put
    // another button there.
    const QPoint at = pressed->mapTo(&sheet, pressed->rect().center());
    QTest::mouseClick(pressed, Qt::LeftButton);
    if (doubled) {
        // Waits between presses let the first decision finish, so the later presses test what now
        // sits under the same spot.
        QTest::qWait(30);
        pressAt(sheet, at);
        QTest::qWait(50);
        pressAt(sheet, at);
    }
    // No error after the presses: the extra presses neither failed nor repeated the decision.
    QCOMPARE(sheet.detail().error(), QString());
    const Record record = ticket ? BusinessStore(root).ticket(kTicketID) : BusinessStore(root).note(noteID);
    QCOMPARE(QString::fromStdString(string(record, "Status")), status);
    // Nothing was copied for the assistant either, so no press landed on a hand-over button.
    QVERIFY(questions.copied.empty()); // nothing handed to the assistant either
    if (!ticket && doubled) {
        // Undo stands on the left beside "返回", never where "确认归档" stood.
        QPushButton* undo = button(sheet, "撤销本次归档");
        QVERIFY(undo);
        // The undo button's left edge lies in the left half of the sheet, away from where the
        // confirm button was pressed.
        QVERIFY(undo->mapTo(&sheet, QPoint()).x() < sheet.width() / 2);
    }
}

void WorkDetailSheetTest::longTextsStayInsideTheSheet()
{
    // Line feeds in stored text break the line; a long token breaks anywhere.
    const std::unique_ptr<QLabel> twoLines(widgets::storedLabel("第一行\n第二行", nullptr));
    // Same characters as twoLines without the line feed, giving the one-line baseline.
    const std::unique_ptr<QLabel> oneLine(widgets::storedLabel("第一行第二行", nullptr));
    const std::unique_ptr<QLabel> longToken(widgets::storedLabel(QString(150, 'x'), nullptr));
    const int line = oneLine->fontMetrics().lineSpacing();
    // A line feed forces a second line even at a width where the text would fit on one.
    QVERIFY(twoLines->heightForWidth(600) >= 2 * line);
    QVERIFY(oneLine->heightForWidth(600) < 2 * line);
    // 150 unbroken letters at 200 pixels wide must wrap over at least three lines.
    QVERIFY(longToken->heightForWidth(200) >= 3 * line);
    // A small minimum width means the long token does not force the sheet wider.
    QVERIFY(longToken->minimumSizeHint().width() < 100);

    AppFolders folders;
    const fs::path root = workspace(folders, "saved", false, "pending");
    // 120 characters (the file system allows 255 bytes in one name).
    std::string folder = "厨具客户";
    // Repeats the 17-character chunk until 120 characters: 4 + 7 × 17 = 123, cut to 120; in UTF-8
    // that is 12 bytes for the Chinese part plus 116, 128 bytes, under the limit.
    while (QString::fromStdString(folder).size() < 120) {
        folder += "Kitchen-Supplies-";
    }
    folder = QString::fromStdString(folder).left(120).toStdString();
    // 154 characters with no place to break, used in the note, the question and the output.
    const std::string token = std::string(150, 'x') + ".pdf";
    const std::string noteID = proposedNote(root, folder, "首批 2000 件 " + token + " 交期三十天");
    // The same long folder and token also appear as customer, question and output path of a
    // request in result_review.
    editRequest(root, folder,
        { { "Question", "客户要求降价 5%，首批 2000 件 " + token }, { "Customer", folder },
            { "Status", "result_review" }, { "Outputs", Json::array({ folder + "\\" + token }) } });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);

    QWidget window;
    window.resize(860, 650);
    window.show();
    // Each kind is opened in turn as a child of the same 860 × 650 window.
    for (const auto& [kind, id] : { std::pair { "note", noteID }, std::pair { "ticket", kTicketID } }) {
        WorkDetailSheet sheet(model.session(), kind, QString::fromStdString(id), &window);
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        settle(sheet);
        // Every tool button is checked, opening all documents so the longest layout is measured.
        for (auto* toggle : sheet.findChildren<QToolButton*>()) {
            toggle->setChecked(true); // every document open
        }
        QCoreApplication::processEvents();
        QVERIFY(sheet.width() <= window.width() && sheet.height() <= window.height());
        auto* scroll = sheet.findChild<QScrollArea*>("detailScroll");
        // The scrolled content is no wider than its viewport, so nothing needs horizontal
        // scrolling.
        QVERIFY(scroll->widget()->width() <= scroll->viewport()->width());
        int labels = 0;
        for (auto* label : sheet.findChildren<QLabel*>()) {
            if (!label->isVisible()) {
                continue;
            }
            const QRect inSheet(label->mapTo(&sheet, QPoint()), label->size());
            // right() is left + width − 1, so right() < width means the label's last pixel lies
            // inside the sheet.
            QVERIFY2(inSheet.left() >= 0 && inSheet.right() < sheet.width(), qPrintable(label->text()));
            // Tall enough for all its lines at the width it got: nothing cut off.
            if (label->hasHeightForWidth()) {
                QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(label->text()));
                ++labels;
            }
        }
        // More than three wrapping labels must have been checked, so the loop cannot pass by
        // finding none.
        QVERIFY(labels > 3);
        for (auto* button : sheet.findChildren<QPushButton*>()) {
            if (button->isVisible()) {
                const QRect inSheet(button->mapTo(&sheet, QPoint()), button->size());
                QVERIFY(inSheet.left() >= 0 && inSheet.right() < sheet.width());
            }
        }
        // The buttons row is not pushed off the sheet.
        auto* back = sheet.findChild<QPushButton*>("detailBack");
        // The back button's bottom edge is within the sheet's height.
        QVERIFY(back->mapTo(&sheet, QPoint()).y() + back->height() <= sheet.height());
        if (std::string(kind) == "ticket") {
            auto* open = sheet.findChild<QPushButton*>("outputButton");
            // The output button is at least as tall as its label needs when wrapped to the
            // button's width less 32 pixels.
            QVERIFY(open->height() >= open->findChild<QLabel*>()->heightForWidth(open->width() - 32));
        }
        shoot(&sheet, kind == std::string("note") ? "sheet-long-note.png" : "sheet-long-request.png");
    }
}

void WorkDetailSheetTest::staleSheetReloadsInPlace()
{
    AppFolders folders;
    const fs::path root = workspace(folders, "saved", false, "pending");
    proposedNote(root, "Acme", "客户来电询价");
    editRequest(root, "Acme", Record::object());
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);
    WorkDetailSheet sheet(model.session(), "ticket", QString::fromStdString(kTicketID));
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    settle(sheet);
    // The assistant changes the request after the sheet read it.
    Record ticket = jsonRecord(readFile(root / ".corvantile/decisions/tickets" / (kTicketID + ".json")));
    // A higher revision and a new question make the stored request differ from the view the sheet
    // read.
    ticket["Revision"] = 2;
    ticket["Question"] = "客户要求降价 8%";
    writeFile(root / ".corvantile/decisions/tickets" / (kTicketID + ".json"), jsonData(ticket));

    auto* comment = sheet.findChild<QPlainTextEdit*>("detailFeedback");
    comment->setPlainText("最多降 3%");
    // Approving against the stale view fails with an error and offers "刷新"; the stored status
    // stays pending.
    QTest::mouseClick(button(sheet, "同意"), Qt::LeftButton);
    QCOMPARE(sheet.detail().error(), QStringLiteral("工单已变化，请刷新"));
    QPushButton* reload = button(sheet, "刷新");
    QVERIFY(reload);
    QCOMPARE(string(BusinessStore(root).ticket(kTicketID), "Status"), std::string("pending"));

    // Both the button and Ctrl+R reload; the second pass reloads an already fresh view and must
    // behave the same.
    for (int way = 0; way < 2; ++way) {
        if (way == 0) {
            QTest::mouseClick(reload, Qt::LeftButton);
        } else {
            QTest::keyClick(&sheet, Qt::Key_R, Qt::ControlModifier);
        }
        QCOMPARE(sheet.detail().error(), QString());
        // After a reload the error and the reload button are gone, the typed comment stays, and
        // the new question is shown.
        QVERIFY(!reload->isVisible());
        QCOMPARE(comment->toPlainText(), QStringLiteral("最多降 3%"));
        QCOMPARE(string(sheet.detail().record(), "Question"), std::string("客户要求降价 8%"));
    }
    settle(sheet);
    // After settling, approving the reloaded view succeeds and stores the comment kept across the
    // reload as feedback.
    QTest::mouseClick(button(sheet, "同意"), Qt::LeftButton);
    const Record decided = BusinessStore(root).ticket(kTicketID);
    QCOMPARE(string(decided, "Status"), std::string("approved"));
    QCOMPARE(string(decided, "Feedback"), std::string("最多降 3%"));
}

void WorkDetailSheetTest::sheetFollowsItsRecord_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("nothing typed") << QString();
    QTest::newRow("a comment typed") << QStringLiteral("最多降 3%");
}

// The assistant claims and reports the request while the sheet is open: the
// sheet shows the new status and its buttons at once, unless the user typed a
// comment, which stays with the view it was written against until "刷新".
void WorkDetailSheetTest::sheetFollowsItsRecord()
{
    QFETCH(QString, typed);
    AppFolders folders;
    const fs::path root = workspace(folders, "saved", false, "pending");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);
    // Refreshing and waiting for the tickets makes the session know the request before the sheet
    // opens.
    model.session().refresh();
    QTRY_VERIFY_WITH_TIMEOUT(!model.session().tickets().empty(), 20000);
    WorkDetailSheet sheet(model.session(), "ticket", QString::fromStdString(kTicketID));
    sheet.resize(760, 640);
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    settle(sheet);
    auto* comment = sheet.findChild<QPlainTextEdit*>("detailFeedback");
    comment->setPlainText(typed);

    const fs::path file = root / ".corvantile/decisions/tickets" / (kTicketID + ".json");
    Record ticket = jsonRecord(readFile(file));
    // The request moves on as the assistant would report it: new revision, status, result and
    // update time.
    ticket["Revision"] = 3;
    ticket["Status"] = "result_review";
    ticket["Result"] = "已按 3% 准备报价单";
    ticket["UpdatedAt"] = "2026-12-02T08:00:00.000Z";
    writeFile(file, jsonData(ticket));
    // The refresh lets the session notice the changed file and tell the open sheet.
    model.session().refresh();

    auto* notice = sheet.findChild<QLabel*>("detailError");
    // With no comment typed the sheet takes the new record directly.
    if (typed.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(
            string(sheet.detail().record(), "Status"), std::string("result_review"), 20000);
        settle(sheet);
        QVERIFY(!sheet.detail().outdated());
        QVERIFY(!notice->isVisible());
        QCOMPARE(buttons(sheet), (QStringList { "返回", "退回修改", "确认完成", "交给助手继续" }));
        shoot(&sheet, "sheet-followed.png");
        return;
    }
    // With a comment typed the sheet only marks itself outdated and keeps the view the comment was
    // written against.
    QTRY_VERIFY_WITH_TIMEOUT(sheet.detail().outdated(), 20000);
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->text(), QStringLiteral("这条记录已更新"));
    QPushButton* reload = button(sheet, "刷新");
    QVERIFY(reload && reload->isVisible());
    QCOMPARE(comment->toPlainText(), typed);
    // The view on screen is the one the comment was written against; none of
    // its decisions can be pressed.
    QCOMPARE(string(sheet.detail().record(), "Status"), std::string("pending"));
    // Every decision button is disabled while the view is outdated.
    for (auto* decision : sheet.findChildren<QPushButton*>("detailAction")) {
        QVERIFY2(!decision->isEnabled(), qPrintable(decision->text()));
    }
    shoot(&sheet, "sheet-outdated.png");

    // Reloading takes the new record but keeps the typed comment.
    QTest::mouseClick(reload, Qt::LeftButton);
    QVERIFY(!sheet.detail().outdated());
    QVERIFY(!notice->isVisible());
    QCOMPARE(comment->toPlainText(), typed);
    QCOMPARE(string(sheet.detail().record(), "Status"), std::string("result_review"));
    settle(sheet);
    QCOMPARE(buttons(sheet), (QStringList { "返回", "退回修改", "确认完成", "交给助手继续" }));
    // The decisions of the new status are enabled again after the reload.
    QVERIFY(button(sheet, "确认完成")->isEnabled());
}

// The workspace folder disappears under an open sheet: the sheet says so and
// offers no decision over a record it cannot read; back, it decides again.
void WorkDetailSheetTest::unreadableRecordOffersNoDecision()
{
    AppFolders folders;
    const fs::path root = workspace(folders, "saved", false, "pending");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);
    model.session().refresh();
    QTRY_VERIFY_WITH_TIMEOUT(!model.session().tickets().empty(), 20000);
    WorkDetailSheet sheet(model.session(), "ticket", QString::fromStdString(kTicketID));
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    settle(sheet);
    QVERIFY(button(sheet, "同意"));

    // Renaming the workspace away makes it vanish from its path without deleting anything.
    fs::path away = root;
    away += ".moved";
    fs::rename(root, away);
    model.session().refresh();
    // Once the session refreshes, the record is unreadable and only "返回" remains.
    QTRY_VERIFY_WITH_TIMEOUT(!sheet.detail().readable(), 20000);
    QCOMPARE(buttons(sheet), QStringList { "返回" });
    // The error names the missing workspace path.
    QCOMPARE(sheet.detail().error(), QStringLiteral("工作区文件夹不见了：") + QString::fromStdString(root.string()));

    // Moving the folder back and refreshing restores the record and its decisions.
    fs::rename(away, root);
    model.session().refresh();
    QTRY_VERIFY_WITH_TIMEOUT(sheet.detail().readable(), 20000);
    settle(sheet);
    QVERIFY(button(sheet, "同意") && button(sheet, "同意")->isEnabled());
    QCOMPARE(sheet.detail().error(), QString());
}

void WorkDetailSheetTest::refusedPreviewOffersTheAssistant()
{
    AppFolders folders;
    const fs::path root = workspace(folders, "saved", false, "pending");
    const std::string noteID = proposedNote(root, "Acme", "客户来电询价");
    // The user edits the customer's file after the assistant read it.
    writeFile(root / "Acme/05-状态卡.md", "# 状态卡\n阶段：S3\n");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);
    WorkDetailSheet sheet(model.session(), "note", QString::fromStdString(noteID));
    // Until the preview is read, nothing can be approved.
    QVERIFY(!button(sheet, "确认归档") || !sheet.detail().detailsReady() || !button(sheet, "确认归档")->isEnabled());
    sheet.show();
    settle(sheet);
    // The preview is refused with a message instead of shown.
    QCOMPARE(sheet.findChild<QLabel*>("previewRefusal")->text(), QStringLiteral("客户资料已变化，请重新整理"));
    QVERIFY(button(sheet, "确认归档") && !button(sheet, "确认归档")->isEnabled());
    QPushButton* organise = button(sheet, "交给助手整理");
    QVERIFY(organise && organise->isEnabled());
    // Handing over either copies something for the assistant or reports an error; either way the
    // note's status is untouched.
    QTest::mouseClick(organise, Qt::LeftButton);
    QVERIFY(!questions.copied.empty() || !sheet.detail().error().isEmpty());
    QCOMPARE(string(BusinessStore(root).note(noteID), "Status"), std::string("proposed"));
}

void WorkDetailSheetTest::keyboardAndScreenReaderReachEverything()
{
    AppFolders folders;
    const fs::path root = workspace(folders, "saved", false, "result_review");
    proposedNote(root, "Acme", "客户来电询价");
    // The output lives in a subfolder of the customer folder, stored below with `\` separators.
    writeFile(root / "Acme/甲/报价单.pdf", "%PDF-1.4");
    editRequest(root, "Acme",
        { { "Recommendation", "维持原价，加送配件" }, { "Result", "已起草报价单" },
            { "Outputs", Json::array({ "Acme\\甲\\报价单.pdf" }) } });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(root) }), questions);
    WorkDetailSheet sheet(model.session(), "ticket", QString::fromStdString(kTicketID));
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    settle(sheet);

    // Tab walks the documents, the output, the comment and the buttons in
    // reading order, and comes back round.
    QStringList order;
    // Three document groups are expected; their titles open the focus order.
    for (auto* title : sheet.findChildren<QLabel*>("documentGroupTitle")) {
        order << title->text();
    }
    QCOMPARE(order.size(), 3);
    // After the documents come the output button, the comment field and the four buttons for
    // result_review.
    order << "打开结果：Acme/甲/报价单.pdf" << "补充信息、拒绝原因或修改意见" << "返回" << "退回修改" << "确认完成"
          << "交给助手继续";
    // Focus starts on the first document's toggle, as if reached by Tab.
    sheet.findChildren<QToolButton*>("documentGroupToggle").first()->setFocus(Qt::TabFocusReason);
    QStringList walk;
    // Twelve Tab presses cover the nine expected stops and three more, which must start the order
    // again.
    for (int i = 0; i < 12; ++i) {
        QWidget* focused = QApplication::focusWidget();
        QVERIFY(focused);
        // A widget is recorded by its accessible name, or by its object name when it has none; the
        // toggles must carry the document titles as names to match.
        walk << (focused->accessibleName().isEmpty() ? focused->objectName() : focused->accessibleName());
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    QCOMPARE(walk.mid(0, order.size()), order);
    // The three stops past the end must repeat the first three of the order.
    QCOMPARE(walk.mid(order.size()), order.mid(0, walk.size() - order.size()));
    // Enter on a focused decision does nothing; Escape closes the sheet.
    button(sheet, "确认完成")->setFocus();
    // Return on a focused decision must not decide: the stored status stays result_review.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(string(BusinessStore(root).ticket(kTicketID), "Status"), std::string("result_review"));
    QVERIFY(!button(sheet, "确认完成")->toolTip().isEmpty());

    // The accessible tree: every value readable as text, every control named once.
    for (auto* toggle : sheet.findChildren<QToolButton*>("documentGroupToggle")) {
        // Space on each toggle opens its document, so their texts become part of the accessible
        // tree.
        QTest::keyClick(toggle, Qt::Key_Space); // documents open from the keyboard
    }
    QCoreApplication::processEvents();
    QStringList texts;
    QMap<QString, int> names;
    // Walks the accessible tree depth first; an invisible node is skipped together with everything
    // under it.
    std::function<void(QAccessibleInterface*)> visit = [&](QAccessibleInterface* node) {
        if (!node || node->state().invisible) {
            return;
        }
        const QString name = node->text(QAccessible::Name);
        if (node->role() == QAccessible::StaticText) {
            texts << name;
        }
        // Any node with actions, other than static text and scroll bars, must have a name, and
        // each name is counted.
        if (node->actionInterface() && !node->actionInterface()->actionNames().isEmpty()
            && node->role() != QAccessible::StaticText && node->role() != QAccessible::ScrollBar) {
            QVERIFY2(!name.isEmpty(), qPrintable(QString::number(node->role())));
            ++names[name];
        }
        for (int i = 0; i < node->childCount(); ++i) {
            visit(node->child(i));
        }
    };
    visit(QAccessible::queryAccessibleInterface(&sheet));
    // "# 总览\n" is the overview file written by proposedNote, shown unchanged in its document.
    for (const char* value : { "示例客户", "客户要求降价 5%", "维持原价，加送配件", "已起草报价单", "# 总览\n" }) {
        QVERIFY2(texts.contains(QString::fromUtf8(value)), value);
    }
    // A count above one would mean a screen reader meets two controls with the same name.
    for (auto [name, count] : names.asKeyValueRange()) {
        QVERIFY2(count == 1, qPrintable(name));
    }
    QVERIFY(names.contains("打开结果：Acme/甲/报价单.pdf"));
    QVERIFY(names.contains("刷新") == false); // hidden while there is no error
    sheet.findChild<QPlainTextEdit*>("detailFeedback")->setFocus();
    // Escape pressed inside the comment field still closes the sheet.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(!sheet.isVisible());
}

// QTEST_MAIN creates the application object the widgets and accessibility calls need, then runs
// every slot and data row.
QTEST_MAIN(WorkDetailSheetTest)
#include "WorkDetailSheetTest.moc"
