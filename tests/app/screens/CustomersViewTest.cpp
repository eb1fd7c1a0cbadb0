// The customer page on a workspace of 2,000 customers: the list against the
// store, sorting, the filter, a customer's story with a volume, an
// unreadable file, "写新动态", and the export read back by a spreadsheet reader.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include "app/model/AppModel.h"
#include "app/model/CustomersController.h"
#include "app/model/WorkspaceSession.h"
#include "app/screens/ContentView.h"
#include "app/screens/CustomersView.h"
#include "tests/app/AppFixture.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

// The size of the workspace; the count label, row counts and export sizes below are all derived
// from it.
constexpr int kCustomers = 2000;

// Zero-padded to four digits, so names sort in number order; "客户" is 6 UTF-8 bytes, which with 4
// digits and the terminator fits 16 bytes.
std::string nameOf(int i)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "客户%04d", i);
    return buffer;
}

// 2,000 customers; a few with archives whose events carry dates and next
// steps, so the orders differ; one whose state card cannot be decoded.
fs::path largeWorkspace(const AppFolders& folders)
{
    const fs::path root = folders.workspace("工作区");
    writeFile(root / "开发状态总览.md", "# 总览\n");
    for (int i = 0; i < kCustomers; ++i) {
        const fs::path dir = root / nameOf(i);
        // The stage cycles through S0 to S4 by i % 5, so each stage holds 400 of the 2,000
        // customers.
        writeFile(dir / "05-状态卡.md", "# 状态卡\n\n- 当前阶段：S" + std::to_string(i % 5) + "\n");
        writeFile(dir / "01-开发日志.md", "# 开发日志\n");
    }
    // Overwritten after the loop, so only customer 7's state card holds bytes the store cannot
    // read as text.
    writeFile(root / nameOf(7) / "05-状态卡.md", std::string("\xE9t\xE9", 3));
    const BusinessStore store(root);
    const std::vector<Record> customers = store.customers();
    // Store ids follow the folders' creation order here, so index i is the id of customer
    // nameOf(i).
    auto idOf = [&](int i) { return string(customers.at(static_cast<std::size_t>(i)), "Id"); };
    struct Step {
        int customer;
        const char* eventDate;
        const char* next;
        const char* due;
    };
    // Three notes, each with two events. Customer 5 gets three next steps, due 2099-01-01,
    // 2024-01-01 and 2024-01-02, of which two fall before the set day 2024-03-01. Customer 3's
    // 2024-02-10 step is also overdue. Customer 10's step has no date, and customer 1999's event
    // has no next step.
    const std::vector<std::vector<Step>> notes = {
        {{3, "2024-02-01", "寄样", "2024-02-10"}, {5, "2024-06-01", "报价", "2099-01-01"}},
        {{5, "2023-01-01", "回访", "2024-01-01"}, {5, "2023-02-01", "催款", "2024-01-02"}},
        {{1999, "2025-03-03", "", ""}, {10, "", "开会", ""}},
    };
    for (const auto& steps : notes) {
        Json events = Json::array();
        // The project counter restarts for each note, so events are named 项目0 and 项目1 within each
        // note.
        int project = 0;
        for (const auto& step : steps) {
            // ContextVersion is read from the store's current context for that customer, as the
            // proposal is checked against it.
            events.push_back(Record{{"CustomerId", idOf(step.customer)},
                {"ContextVersion", store.context(idOf(step.customer))["ContextVersion"]},
                {"Project", "项目" + std::to_string(project++)}, {"Contact", ""}, {"Summary", "客户询价"},
                {"Source", "电话"}, {"EventDate", step.eventDate}, {"DueDate", step.due}, {"NextAction", step.next},
                {"Owner", "我"}, {"Facts", Json::array()}, {"Judgments", Json::array()},
                {"TeamOpinions", Json::array()}, {"OpenQuestions", Json::array()}});
        }
        const std::string id = string(store.add("客户来电"), "Id");
        // Each note is added, a proposal with its events is made at version 1, and that proposal
        // is applied, which writes the events into the customers' archives.
        const Record note = store.propose(id, 1, Record{{"Summary", "整理"}, {"Questions", Json::array()}, {"Events", events}});
        store.apply(id, note["Proposal"]["Id"].get<std::string>());
    }
    return root;
}

// Collects one field from every row in the controller's current order, through a pointer to a
// CustomerRow member.
QStringList column(const CustomersController& customers, QString CustomerRow::*member)
{
    QStringList values;
    for (const auto& row : customers.rows()) {
        values << row.*member;
    }
    return values;
}

// Reads back an export with Python's spreadsheet reader: one line per row,
// cells joined by tabs; dates as the reader's date objects ("date:").
QStringList readWorkbook(const QString& path, const QString& sheet)
{
    // Printing one tab-joined line per row makes the comparison a plain string match. Whole floats
    // print as integers so counts match QString::number. The sheet's column A width is printed as
    // a final "width:" line.
    const QString script = QStringLiteral(
        "import sys, datetime, openpyxl\n"
        "book = openpyxl.load_workbook(sys.argv[1])\n"
        "for row in book[sys.argv[2]].iter_rows(values_only=True):\n"
        "    out = []\n"
        "    for v in row:\n"
        "        if isinstance(v, datetime.datetime): out.append('date:' + v.strftime('%Y-%m-%d'))\n"
        "        elif v is None: out.append('')\n"
        "        elif isinstance(v, float) and v.is_integer(): out.append(str(int(v)))\n"
        "        else: out.append(str(v))\n"
        "    print('\\t'.join(out))\n"
        "print('width:' + str(book[sys.argv[2]].column_dimensions['A'].width))\n");
    QProcess python;
    // Debian's interpreter, which has Debian's reader (python3-openpyxl).
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, path, sheet});
    // A reader that fails or runs past 60 seconds yields an empty list, so the caller's size check
    // fails and stderr is in the log.
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        qWarning() << python.readAllStandardError();
        return {};
    }
    return QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

class CustomersViewTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void listEqualsTheStoreAndSortsAndFilters();
    void storyShowsTimelineVolumeAndReminders();
    void exportReadsBackAsThePage();

private:
    // All cases share one workspace and model, built once in initTestCase, because writing 2,000
    // customers is slow; any case that adds files removes them again.
    std::unique_ptr<AppFolders> m_folders;
    fs::path m_workspace;
    std::unique_ptr<ScriptedQuestions> m_questions;
    std::unique_ptr<AppModel> m_model;
};

void CustomersViewTest::initTestCase()
{
    m_folders = std::make_unique<AppFolders>();
    m_workspace = largeWorkspace(*m_folders);
    m_questions = std::make_unique<ScriptedQuestions>();
    m_model = std::make_unique<AppModel>(
        m_folders->environment({"--native-smoke-workspace", q(m_workspace)}), *m_questions);
    m_model->customers().setToday(QStringLiteral("2024-03-01"));
    refreshNow(*m_model);
}

void CustomersViewTest::listEqualsTheStoreAndSortsAndFilters()
{
    CustomersController& customers = m_model->customers();
    CustomersView view(customers);
    view.resize(860, 650);
    view.show();
    // The list loads in the background, so the wait is on the loaded count before the table is
    // read.
    QTRY_COMPARE_WITH_TIMEOUT(customers.all().size(), qsizetype(kCustomers), 30000);
    QCOMPARE(view.table()->model()->rowCount(), kCustomers);
    QCOMPARE(view.findChild<QLabel*>("customerCount")->text(), QStringLiteral("共 2000 位客户"));

    // Counts equal the store's own reminders (customer names are unique here).
    const BusinessStore store(m_workspace);
    // Expected counts are rebuilt from the store's own actions. Not done means open; open with a
    // due date before 2024-03-01 means overdue, while an empty due is never overdue.
    std::map<QString, std::pair<int, int>> expected;
    for (const auto& action : store.actions()) {
        if (!action["Done"].get<bool>()) {
            auto& [open, overdue] = expected[QString::fromStdString(string(action, "Customer"))];
            ++open;
            const std::string due = string(action, "Due");
            overdue += !due.empty() && due < "2024-03-01";
        }
    }
    std::map<QString, std::pair<int, int>> shown;
    for (const auto& row : customers.all()) {
        if (row.openReminders > 0) {
            shown[row.name] = {row.openReminders, row.overdueReminders};
        }
    }
    QCOMPARE(shown, expected);
    // Customer 5 has three open reminders, two of them overdue (due 2024-01-01 and 2024-01-02).
    QCOMPARE(shown.at(QString::fromStdString(nameOf(5))), std::make_pair(3, 2));

    // The unreadable state card names its file; its customer stays listed.
    const CustomerRow& broken = customers.all()[7];
    QCOMPARE(broken.name, QString::fromStdString(nameOf(7)));
    QCOMPARE(broken.problem, QString::fromStdString(nameOf(7)) + QStringLiteral("/05-状态卡.md：客户文件编码无法安全读取"));
    // Column 5 of the first row must still hold text.
    QCOMPARE(view.table()->model()->index(0, 5).data().toString().isEmpty(), false);

    auto* sort = view.findChild<QComboBox*>("customerSort");
    // Last activity, newest first: the dated archives, then the day notes were
    // recorded for undated events, then no activity at all by name.
    sort->setCurrentIndex(0);
    const QStringList byActivity = column(customers, &CustomerRow::lastActivity);
    QCOMPARE(customers.rows()[0].name, QString::fromStdString(nameOf(10))); // undated: recorded today
    // After customer 10, the dated activities follow newest first: 2025-03-03 for customer 1999,
    // 2024-06-01 for customer 5, and 2024-02-01 for customer 3.
    QCOMPARE(byActivity.mid(1, 3), (QStringList{"2025-03-03", "2024-06-01", "2024-02-01"}));
    QVERIFY(std::is_sorted(byActivity.begin(), byActivity.end(), std::greater<>()));
    sort->setCurrentIndex(1);
    // The second sort orders by overdue count, so customer 5 (2) comes before customer 3 (1), then
    // customer 10 (open, 0).
    QCOMPARE(customers.rows()[0].name, QString::fromStdString(nameOf(5)));
    QCOMPARE(customers.rows()[1].name, QString::fromStdString(nameOf(3)));
    QCOMPARE(customers.rows()[2].name, QString::fromStdString(nameOf(10))); // open, none overdue
    picture(&view, "customers-page");
    sort->setCurrentIndex(2);
    const QStringList byName = column(customers, &CustomerRow::name);
    QVERIFY(std::is_sorted(byName.begin(), byName.end()));
    QCOMPARE(view.table()->model()->index(0, 0).data().toString(), QString::fromStdString(nameOf(0)));

    // The filter: name, folder or state line, and the count says how many of all.
    auto* filter = view.findChild<QLineEdit*>("customerFilter");
    // "客户01" matches names 客户0100 to 客户0199, which gives 100 rows.
    filter->setText(QStringLiteral("客户01"));
    QCOMPARE(customers.rows().size(), qsizetype(100));
    QCOMPARE(view.findChild<QLabel*>("customerCount")->text(), QStringLiteral("100 / 2000 位客户"));
    // The lowercase "s3" matches the S3 state line of every fifth customer, 400 rows, so the
    // filter ignores case.
    filter->setText(QStringLiteral("s3"));
    QCOMPARE(customers.rows().size(), qsizetype(kCustomers / 5));
    filter->clear();
    QCOMPARE(customers.rows().size(), qsizetype(kCustomers));
}

void CustomersViewTest::storyShowsTimelineVolumeAndReminders()
{
    CustomersController& customers = m_model->customers();
    const fs::path dir = m_workspace / nameOf(5);
    // Copying the current log under a 2022 name adds one older volume holding the same three
    // entries.
    writeFile(dir / "01-开发日志-2022.md", readFile(dir / "01-开发日志.md"));
    ContentView content(*m_model);
    content.resize(860, 650);
    content.show();
    content.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&content));
    // Ctrl+2 switches the window to the customers page, so the window must be active first.
    QTest::keySequence(&content, QKeySequence(Qt::CTRL | Qt::Key_2));
    QCOMPARE(m_model->page(), kPageCustomers);
    auto* view = qobject_cast<CustomersView*>(content.currentPage());
    QVERIFY(view);
    QTRY_COMPARE_WITH_TIMEOUT(customers.all().size(), qsizetype(kCustomers), 30000);
    customers.setSort(CustomersController::Sort::overdue);
    QCOMPARE(customers.rows()[0].name, QString::fromStdString(nameOf(5)));

    view->table()->setFocus();
    view->table()->setCurrentIndex(view->table()->model()->index(0, 0));
    // Return on the selected first row opens that customer's story, which loads asynchronously.
    QTest::keyClick(view->table(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(customers.story().has_value(), 20000);
    QCOMPARE(customers.story()->name, QString::fromStdString(nameOf(5)));
    QCOMPARE(customers.story()->timeline.size(), qsizetype(3));
    // The story lists the newest entry first, so it begins with 2024-06-01.
    QCOMPARE(customers.story()->timeline[0].day, QStringLiteral("2024-06-01"));
    QCOMPARE(customers.story()->timeline[0].nextStep, QStringLiteral("下一步：报价；负责人：我；复核日：2099-01-01"));
    QCOMPARE(view->findChildren<QCheckBox*>("storyReminder").size(), 3);
    QCOMPARE(view->findChildren<QWidget*>("storyEntry").size(), 3);

    // The volume is one collapsed year until opened.
    auto* year = view->findChild<QToolButton*>("storyVolume");
    QVERIFY(year);
    QCOMPARE(year->text(), QStringLiteral("2022 年"));
    year->setChecked(true);
    // Opening the volume adds the copy's three entries to the three already shown.
    QTRY_COMPARE_WITH_TIMEOUT(view->findChildren<QWidget*>("storyEntry").size(), 6, 20000);
    picture(&content, "customer-story");

    // A file opens through the opener; a reminder ticked off leaves the story.
    QTest::mouseClick(view->findChildren<QPushButton*>("storyFile").first(), Qt::LeftButton);
    QCOMPARE(m_questions->opened.back(), QUrl::fromLocalFile(q(dir / "01-开发日志.md")));
    view->findChildren<QCheckBox*>("storyReminder").first()->setChecked(true);
    // Ticking one of the three reminders removes it from the story, leaving two.
    QTRY_COMPARE_WITH_TIMEOUT(view->findChildren<QCheckBox*>("storyReminder").size(), 2, 20000);

    // "写新动态" starts an update naming the customer on the workbench.
    QTest::mouseClick(view->findChild<QPushButton*>("writeUpdate"), Qt::LeftButton);
    QCOMPARE(m_model->page(), kPageWorkbench);
    auto* editor = content.currentPage()->findChild<QPlainTextEdit*>("updateInput");
    QVERIFY(editor);
    // The new update is started with the customer's name line, and the view switches to the
    // workbench.
    QCOMPARE(editor->toPlainText(), QStringLiteral("客户：") + QString::fromStdString(nameOf(5)) + "\n");
    // Removing the copy keeps the shared workspace as the other cases expect it.
    fs::remove(dir / "01-开发日志-2022.md");
}

void CustomersViewTest::exportReadsBackAsThePage()
{
    CustomersController& customers = m_model->customers();
    CustomersView view(customers);
    view.show();
    // Filter and sort are reset because the shared controller may keep the previous case's state,
    // and the name order matches all().
    customers.setFilter(QString());
    customers.setSort(CustomersController::Sort::name);
    customers.reload();
    QTRY_VERIFY_WITH_TIMEOUT(!customers.loading() && customers.all().size() == kCustomers, 30000);
    const QString xlsx = q(m_folders->root() / "导出.xlsx");
    // The save answer has no file ending; the export adds .xlsx, as the message and path check
    // show.
    m_questions->saveAnswers.push_back(q(m_folders->root() / "导出")); // no ending: a workbook
    QTest::mouseClick(view.findChild<QPushButton*>("exportCustomers"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!customers.exporting() && !customers.working(), 30000);
    QCOMPARE(m_model->message(), QStringLiteral("已导出：") + xlsx);

    QStringList lines = readWorkbook(xlsx, QStringLiteral("客户"));
    // One header line, 2,000 rows and the reader's final width line.
    QCOMPARE(lines.size(), kCustomers + 2);
    QCOMPARE(lines[0], QStringLiteral("客户\t文件夹\t最近动态\t未完成提醒\t已逾期提醒\t状态\t读取问题"));
    QVERIFY(lines.back().startsWith("width:") && lines.back().mid(6).toDouble() >= 9);
    for (int i = 0; i < kCustomers; ++i) {
        const CustomerRow& row = customers.all()[i];
        // Non-empty activities come back as reader dates, so they carry the "date:" prefix.
        const QString activity = row.lastActivity.isEmpty() ? QString() : QStringLiteral("date:") + row.lastActivity;
        const QString expected = QStringList{row.name, row.folder, activity, QString::number(row.openReminders),
            QString::number(row.overdueReminders), row.stateLine, row.problem}.join('\t');
        QCOMPARE(lines[i + 1], expected);
    }
    const QStringList reminders = readWorkbook(xlsx, QStringLiteral("提醒"));
    // Customer 3's reminder is in the first note's first event, so its project is 项目0, with due
    // date 2024-02-10.
    QVERIFY(reminders.contains(QString::fromStdString(nameOf(3)) + QStringLiteral("\t项目0\t寄样\t我\tdate:2024-02-10\t是")));

    // The same as comma-separated text with a byte order mark.
    const QString csv = q(m_folders->root() / "导出.csv");
    customers.exportTo(csv);
    QTRY_VERIFY_WITH_TIMEOUT(!customers.exporting() && !customers.working(), 30000);
    const std::string bytes = readFile(m_folders->root() / "导出.csv");
    // The CSV starts with the three-byte UTF-8 byte order mark and uses CRLF line ends.
    QVERIFY(bytes.starts_with("\xEF\xBB\xBF客户,文件夹,最近动态,未完成提醒,已逾期提醒,状态,读取问题\r\n"));
    // Skipping the mark's three bytes leaves the header plus 2,000 rows. rows[6] is customer 5,
    // since rows[0] is the header and the order is by name.
    const QStringList rows = QString::fromUtf8(bytes.substr(3)).split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), kCustomers + 1);
    const CustomerRow& five = customers.all()[5];
    QCOMPARE(rows[6], QStringList({five.name, five.folder, five.lastActivity, QString::number(five.openReminders),
                               QString::number(five.overdueReminders), five.stateLine, ""}).join(','));
    // The CSV export also writes the reminders as a second file beside the first.
    QVERIFY(fs::exists(m_folders->root() / "导出-提醒.csv"));
}

QTEST_MAIN(CustomersViewTest)
#include "CustomersViewTest.moc"
