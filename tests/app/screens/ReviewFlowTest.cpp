// The review sheet end to end: the assistant is the official MCP client talking
// to the real bridge, the user is Qt Test pressing the workbench's rows and the
// sheet's buttons, and the customer files are compared byte for byte.
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/model/AppModel.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/SerialQueue.h"
#include "app/screens/WorkDetailSheet.h"
#include "app/screens/WorkspaceView.h"
#include "tests/app/AppFixture.h"
#include "tests/support/TreeDigest.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

// The customer folder inside the workspace that every test writes to and reads from.
const char* kFolder = "Acme 厨具";
// The three customer files that init creates. An applied proposal adds text to each of them, and
// undo must restore each one.
const std::vector<std::string> kFiles = { "00-客户总览.md", "01-开发日志.md", "05-状态卡.md" };

// The assistant: one tool call per line through the MCP client.
class Assistant {
public:
    // Starts the configured program with the assistant script, the bridge and the workspace as
    // arguments. The assistant is ready only if it starts within 20 seconds and its first line of
    // output contains "ready".
    explicit Assistant(const fs::path& workspace)
    {
        // Standard error goes straight to the test's own output, so the read channel carries
        // nothing but reply lines.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(qEnvironmentVariable("CORVANTILE_NODE"),
            { qEnvironmentVariable("CORVANTILE_ASSISTANT_SCRIPT"), qEnvironmentVariable("CORVANTILE_BRIDGE"), q(workspace) });
        m_ready = m_process.waitForStarted(20000) && line().contains("ready");
    }
    // Closing standard input tells the script no more calls are coming. It gets 20 seconds to
    // exit, and is killed only after that.
    ~Assistant()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(20000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    bool ready() const { return m_ready; }

    // The tool's reply body; `failed` tells whether it was an error result.
    Record call(const std::string& tool, const Record& arguments, bool* failed = nullptr)
    {
        // One line per call: compact, not the store's pretty-printed form.
        m_process.write(QByteArray::fromStdString(Json { { "tool", tool }, { "arguments", arguments } }.dump()) + "\n");
        // Calls are strictly one at a time: each written request is answered by the next line
        // read, and replies are matched to requests only by that order.
        const Record answer = jsonRecord(line().toStdString());
        if (failed) {
            *failed = answer.value("isError", true);
        }
        // A reply without a body gives an empty object, so callers indexing into it do not meet a
        // missing key.
        return answer.value("body", Record::object());
    }

private:
    // Waits in 30-second rounds until a whole line is buffered. It stops early if waitForReadyRead
    // fails, for example on a timeout or when the process has ended, and then returns whatever
    // readLine gives.
    QByteArray line()
    {
        while (!m_process.canReadLine() && m_process.waitForReadyRead(30000)) {
        }
        return m_process.readLine().trimmed();
    }

    QProcess m_process;
    bool m_ready = false;
};

// The sheet's button named `label`, once the sheet has read its details and
// its buttons take presses (a person needs longer than that to aim).
QPushButton* button(QWidget* sheet, const QString& label)
{
    // Only a review sheet waits, for up to 20 seconds, for its details and for its buttons to take
    // presses. The wait's result is ignored, so the lookup runs either way.
    if (auto* review = qobject_cast<WorkDetailSheet*>(sheet)) {
        (void)QTest::qWaitFor([review] { return review->detail().detailsReady() && review->settled(); }, 20000);
    }
    for (auto* button : sheet->findChildren<QPushButton*>()) {
        // Hidden buttons are skipped. A match on the accessible name finds buttons whose visible
        // text differs from the label. nullptr means no visible match.
        if (button->isVisible() && (button->text() == label || button->accessibleName() == label)) {
            return button;
        }
    }
    return nullptr;
}

// Keeps only buttons whose object name starts with "detail", in findChildren order. The list
// comparisons in the tests therefore also check the order in which the sheet creates its buttons.
QStringList buttons(WorkDetailSheet* sheet)
{
    QStringList labels;
    for (auto* button : sheet->findChildren<QPushButton*>()) {
        if (button->objectName().startsWith("detail")) {
            labels << button->text();
        }
    }
    return labels;
}

// With CORVANTILE_SHOTS set to a folder, the sheets are saved there as
// they are shown, for looking at them (run under Xvfb for the real platform).
void shoot(QWidget* widget, const char* name)
{
    const QString folder = qEnvironmentVariable("CORVANTILE_SHOTS");
    if (!folder.isEmpty()) {
        QCoreApplication::processEvents();
        widget->grab().save(folder + "/" + name);
    }
}

std::string customerFile(const fs::path& workspace, const std::string& name)
{
    return readFile(workspace / kFolder / name);
}

} // namespace

class ReviewFlowTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void proposalIsPreviewedArchivedAndUndone();
    void decisionRequestRunsToCompletion();
    void approvingAStaleRequestShowsTheRefusal();

private:
    WorkDetailSheet* open(const QString& title);

    std::unique_ptr<AppFolders> m_folders;
    fs::path m_workspace;
    std::unique_ptr<ScriptedQuestions> m_questions;
    std::unique_ptr<AppModel> m_model;
    std::unique_ptr<WorkspaceView> m_view;
    std::unique_ptr<Assistant> m_assistant;
    std::string m_customerID;
    std::string m_contextVersion;
};

// Runs before each test: three customer files, a model opened on that workspace through the
// smoke-workspace argument, a shown workspace view and a live assistant. It then uses the
// assistant to fetch the customer id and context version that every later submission cites.
void ReviewFlowTest::init()
{
    m_folders = std::make_unique<AppFolders>();
    m_workspace = m_folders->workspace("工作区");
    writeFile(m_workspace / kFolder / "00-客户总览.md", "# Acme 厨具总览\n阶段：S2\n");
    writeFile(m_workspace / kFolder / "01-开发日志.md", "# 开发日志\n2026-11-02 首次询价\n");
    writeFile(m_workspace / kFolder / "05-状态卡.md", "# 状态卡\n阶段：S2\n");
    m_questions = std::make_unique<ScriptedQuestions>();
    m_model = std::make_unique<AppModel>(
        m_folders->environment({ "--native-smoke-workspace", q(m_workspace) }), *m_questions);
    m_view = std::make_unique<WorkspaceView>(m_model->session());
    m_view->resize(900, 720);
    m_view->show();
    m_assistant = std::make_unique<Assistant>(m_workspace);
    QVERIFY(m_assistant->ready());

    bool failed = true;
    const Record found = m_assistant->call("find_customers", Record { { "query", "Acme" } }, &failed);
    QVERIFY2(!failed, jsonData(found).c_str());
    // The search must match exactly one customer; its id is used below.
    QCOMPARE(found["customers"].size(), std::size_t(1));
    m_customerID = found["customers"][0]["Id"];
    const Record context = m_assistant->call("read_customer_context", Record { { "customerId", m_customerID } }, &failed);
    QVERIFY(!failed);
    // This context version is the one each test's submissions refer to.
    m_contextVersion = context["ContextVersion"];
}

void ReviewFlowTest::cleanup()
{
    // Teardown order: the assistant's process is stopped before its workspace is deleted, and the
    // view goes before the model whose session it was built on.
    m_assistant.reset();
    m_view.reset();
    m_model.reset();
    m_questions.reset();
    m_folders.reset();
}

WorkDetailSheet* ReviewFlowTest::open(const QString& title)
{
    // Refreshing first lets a record submitted just before appear as a row. pressRow returns false
    // when no row has that title.
    refreshNow(*m_model);
    if (!m_view->pressRow(title)) {
        return nullptr;
    }
    WorkDetailSheet* sheet = m_view->sheet();
    if (sheet) {
        // The customer folders are read on a worker; the sheet shows them once read.
        (void)QTest::qWaitFor([sheet] { return sheet->detail().detailsReady(); }, 20000);
        QCoreApplication::processEvents();
    }
    return sheet;
}

void ReviewFlowTest::proposalIsPreviewedArchivedAndUndone()
{
    const QString text = QStringLiteral("Acme 来信询价 200 台水槽，下周要报价");
    // A note saved through the session is what the assistant then finds as the one pending note.
    m_model->session().save(text);
    // The files are snapshotted before the proposal, so the archive can be checked as preview text
    // plus old content.
    std::map<std::string, std::string> before;
    for (const auto& name : kFiles) {
        before[name] = customerFile(m_workspace, name);
    }

    bool failed = true;
    const Record listing = m_assistant->call("list_pending_notes", Record::object(), &failed);
    QVERIFY(!failed);
    QCOMPARE(listing["notes"].size(), std::size_t(1));
    const Record note = listing["notes"][0];
    // EventDate is left empty; in the card's last line it shows as "未明确" after the source.
    const Record event = { { "CustomerId", m_customerID }, { "ContextVersion", m_contextVersion },
        { "Project", "水槽报价" }, { "Contact", "Anna" }, { "EventDate", "" }, { "Summary", "客户来信询价 200 台水槽" },
        { "Source", "用户记录的客户来信" }, { "NextAction", "准备报价单" }, { "Owner", "我" }, { "DueDate", "2026-12-22" },
        { "Facts", Json::array({ "客户需要 200 台水槽" }) }, { "Judgments", Json::array() },
        { "TeamOpinions", Json::array() }, { "OpenQuestions", Json::array({ "交期要求未说明" }) } };
    const Record proposal
        = { { "Summary", "Acme 询价 200 台水槽" }, { "Questions", Json::array() }, { "Events", Json::array({ event }) } };
    // The note's id and revision come from the listing, so the proposal refers to the note as
    // currently stored.
    m_assistant->call("submit_note_proposal",
        Record { { "noteId", note["noteId"] }, { "revision", note["revision"] }, { "proposal", proposal } }, &failed);
    QVERIFY(!failed);

    // Listed under "待我处理" (the page's first filter) and opened from there.
    QCOMPARE(m_view->filter(), QStringLiteral("待我处理"));
    WorkDetailSheet* sheet = open(text);
    QVERIFY(sheet);
    QCOMPARE(sheet->findChild<QLabel*>("detailTitle")->text(), QStringLiteral("核对本次归档"));
    QCOMPARE(sheet->findChild<QLabel*>("detailStatus")->text(), QStringLiteral("待确认归档"));
    QCOMPARE(buttons(sheet), (QStringList { "返回", "保存补充", "拒绝方案", "确认归档" }));
    QStringList card;
    for (auto* label : sheet->findChild<QWidget*>("eventCard")->findChildren<QLabel*>("sectionText")) {
        card << label->text();
    }
    QCOMPARE(card,
        (QStringList { "Acme 厨具 / 水槽报价", "客户需要 200 台水槽", "交期要求未说明", "准备报价单 · 我 · 2026-12-22",
            "用户记录的客户来信 / 未明确" }));

    // The preview shows, per file, the very text the archive puts on top of it.
    std::map<std::string, std::string> previewed;
    // Maps each previewed file's title, the path relative to the workspace, to the text shown for
    // it. The checks below look each customer file up under that key.
    for (auto* group : sheet->findChildren<QWidget*>("previewFile")) {
        const std::string path = group->findChild<QLabel*>("previewFileTitle")->text().toStdString();
        previewed[path] = group->findChild<QLabel*>("previewFileText")->text().toStdString();
    }
    QCOMPARE(previewed.size(), kFiles.size());
    shoot(sheet, "review-proposal.png");
    shoot(m_view.get(), "review-workbench.png");

    m_questions->alerts.clear();
    sheet->findChild<QPlainTextEdit*>("detailFeedback")->setPlainText(QStringLiteral("核对无误"));
    QTest::mouseClick(button(sheet, "确认归档"), Qt::LeftButton);
    // Deletes objects scheduled with deleteLater, so widgets the confirmation replaced are gone
    // before the sheet's children are queried below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(sheet->detail().error(), QString());
    for (const auto& name : kFiles) {
        const std::string relative = std::string(kFolder) + "/" + name;
        QVERIFY2(previewed.count(relative), relative.c_str());
        // Byte for byte, each file is now its previewed text followed by its previous content.
        QCOMPARE(customerFile(m_workspace, name), previewed[relative] + before[name]);
    }
    // Comment emptied, record reloaded as applied, undo offered.
    QCOMPARE(sheet->findChild<QPlainTextEdit*>("detailFeedback")->toPlainText(), QString());
    QCOMPARE(sheet->findChild<QLabel*>("detailStatus")->text(), QStringLiteral("已归档"));
    QCOMPARE(buttons(sheet), (QStringList { "返回", "撤销本次归档" }));
    QVERIFY(sheet->findChildren<QWidget*>("previewFile").isEmpty());
    shoot(sheet, "review-applied.png");

    // Undo must put every file back exactly as it was before the archive, and mark the record
    // undone.
    QTest::mouseClick(button(sheet, "撤销本次归档"), Qt::LeftButton);
    QCOMPARE(sheet->detail().error(), QString());
    for (const auto& name : kFiles) {
        QCOMPARE(customerFile(m_workspace, name), before[name]);
    }
    QCOMPARE(string(sheet->detail().record(), "Status"), std::string("undone"));
    QTest::mouseClick(button(sheet, "返回"), Qt::LeftButton);
    // The sheet closes asynchronously, so the check retries.
    QTRY_VERIFY(!m_view->sheet());
    QVERIFY(!m_view->showDetail());
}

void ReviewFlowTest::decisionRequestRunsToCompletion()
{
    // A fixed string gives the same 32-character ticket id on every run.
    const std::string ticketID = sha256("完成").substr(0, 32);
    const Record request = { { "RequestId", ticketID }, { "CustomerId", m_customerID },
        { "ContextVersion", m_contextVersion }, { "Kind", "prepare" }, { "Title", "准备 Acme 报价单草稿" },
        { "Question", "是否按上次价格准备报价单草稿？" }, { "Recommendation", "按上次价格准备，交期留空待确认。" },
        { "Sources", Json::array({ std::string(kFolder) + "\\01-开发日志.md" }) }, { "Revision", 0 } };
    bool failed = true;
    m_assistant->call("submit_decision_request", Record { { "request", request } }, &failed);
    QVERIFY(!failed);

    WorkDetailSheet* sheet = open("准备 Acme 报价单草稿");
    QVERIFY(sheet);
    QCOMPARE(sheet->findChild<QLabel*>("detailTitle")->text(), QStringLiteral("核对工单与依据"));
    QCOMPARE(buttons(sheet), (QStringList { "返回", "拒绝", "修改意见", "同意", "交给助手继续" }));
    // The customer's files come along as collapsed groups.
    QStringList documents;
    for (auto* group : sheet->findChildren<QWidget*>("documentGroup")) {
        documents << group->findChild<QLabel*>("documentGroupTitle")->text();
        // Each document group starts collapsed: its title is shown, its text is hidden.
        QVERIFY(!group->findChild<QLabel*>("documentGroupText")->isVisible());
    }
    QVERIFY2(documents.contains(QString::fromUtf8(kFolder).replace('\\', '/') + "/01-开发日志.md"), qPrintable(documents.join(", ")));

    QTest::mouseClick(button(sheet, "同意"), Qt::LeftButton);
    QCOMPARE(sheet->detail().error(), QString());
    QCOMPARE(string(sheet->detail().record(), "Status"), std::string("approved"));
    QCOMPARE(buttons(sheet), (QStringList { "返回", "重新安排", "交给助手继续" }));
    QTest::mouseClick(button(sheet, "返回"), Qt::LeftButton);
    QTRY_VERIFY(!m_view->sheet());

    // The assistant claims the request and reports a result file.
    const Record read = m_assistant->call("read_decision_request", Record { { "ticketId", ticketID } }, &failed);
    const Record claim = m_assistant->call("claim_decision_request",
        Record { { "ticketId", ticketID }, { "revision", read["ticket"]["Revision"] } }, &failed);
    QVERIFY(!failed);
    // The result file exists on disk before it is reported, so opening it from the sheet finds it.
    writeFile(m_workspace / kFolder / "报价单草稿.md", "# 报价单草稿\n");
    const std::string output = std::string(kFolder) + "\\报价单草稿.md";
    m_assistant->call("report_decision_result",
        Record { { "ticketId", ticketID }, { "revision", claim["ticket"]["Revision"] }, { "leaseToken", claim["leaseToken"] },
            { "result", "报价单草稿已准备，待人工核对。" }, { "outputs", Json::array({ output }) } },
        &failed);
    QVERIFY(!failed);

    sheet = open("准备 Acme 报价单草稿");
    QVERIFY(sheet);
    QCOMPARE(buttons(sheet), (QStringList { "返回", "退回修改", "确认完成", "交给助手继续" }));
    shoot(sheet, "review-result.png");
    // The result file is an ordinary document: it opens itself.
    QTest::mouseClick(button(sheet, QStringLiteral("打开结果：") + QString::fromStdString(output).replace('\\', '/')), Qt::LeftButton);
    QCOMPARE(m_questions->opened.size(), std::size_t(1));
    // The opened path is compared with the canonical workspace path, so a workspace reached
    // through a symbolic link still matches.
    QCOMPARE(m_questions->opened.front().toLocalFile(),
        q(fs::canonical(m_workspace) / kFolder / "报价单草稿.md"));
    QTest::mouseClick(button(sheet, "确认完成"), Qt::LeftButton);
    QCOMPARE(sheet->detail().error(), QString());
    QCOMPARE(string(sheet->detail().record(), "Status"), std::string("completed"));
    QCOMPARE(buttons(sheet), (QStringList { "返回", "交给助手继续" }));
}

void ReviewFlowTest::approvingAStaleRequestShowsTheRefusal()
{
    const std::string ticketID = sha256("过期").substr(0, 32);
    Record request = { { "RequestId", ticketID }, { "CustomerId", m_customerID }, { "ContextVersion", m_contextVersion },
        { "Kind", "prepare" }, { "Title", "是否给 Acme 降价" }, { "Question", "客户要求降价 5%，是否同意？" },
        { "Recommendation", "同意降价 3%。" }, { "Sources", Json::array({ std::string(kFolder) + "\\05-状态卡.md" }) },
        { "Revision", 0 } };
    bool failed = true;
    const Record submitted = m_assistant->call("submit_decision_request", Record { { "request", request } }, &failed);
    QVERIFY2(!failed, submitted.dump().c_str());
    WorkDetailSheet* sheet = open("是否给 Acme 降价");
    QVERIFY(sheet);

    // The user types a comment; meanwhile a colleague's window asked for
    // changes and the assistant resubmitted another recommendation: pending
    // again, at a later revision.
    auto* feedback = sheet->findChild<QPlainTextEdit*>("detailFeedback");
    feedback->setPlainText(QStringLiteral("最多 3%"));
    // The store is changed directly at revision 1 with "revise". The assistant then resubmits at
    // revision 2, so the sheet's copy is stale.
    BusinessStore(m_workspace).decide(ticketID, 1, "revise", "再算一下");
    request["Recommendation"] = "同意降价 5%。";
    request["Revision"] = 2;
    const Record changed = m_assistant->call("submit_decision_request", Record { { "request", request } }, &failed);
    QVERIFY2(!failed, changed.dump().c_str());

    // Whether the sheet has noticed the change yet (it then says so and holds
    // its decisions back) or not (the store refuses the stale revision), the
    // approval does not go through and the refusal is shown.
    QTest::mouseClick(button(sheet, "同意"), Qt::LeftButton);
    auto* error = sheet->findChild<QLabel*>("detailError");
    QVERIFY(error->isVisible());
    QVERIFY(!error->text().isEmpty());
    // Either the sheet already knows of the change and shows its own notice, or the store's
    // refusal is shown as the detail error.
    QVERIFY(error->text() == sheet->detail().error() || error->text() == QStringLiteral("这条记录已更新"));
    try {
        // A second approval at the old revision must throw; any exception counts as the expected
        // refusal.
        BusinessStore(m_workspace).decide(ticketID, 1, "approve", "");
        QFAIL("the store accepted a stale revision");
    } catch (...) {
    }
    // Within 10 seconds, the sheet must have noticed the newer revision whichever case occurred.
    QTRY_COMPARE_WITH_TIMEOUT(error->text(), QStringLiteral("这条记录已更新"), 10000);
    // The typed comment survives both the refusal and the reload.
    QCOMPARE(feedback->toPlainText(), QStringLiteral("最多 3%"));
    shoot(sheet, "review-stale.png");
    // The store still holds the resubmitted request, pending with the new recommendation, so the
    // stale approval left no trace.
    const Record stored = BusinessStore(m_workspace).ticket(ticketID);
    QCOMPARE(string(stored, "Status"), std::string("pending"));
    QCOMPARE(string(stored, "Recommendation"), std::string("同意降价 5%。"));
}

QTEST_MAIN(ReviewFlowTest)
#include "ReviewFlowTest.moc"
