// The assistant chooser and the row of a note an assistant works on, as the
// user sees them. With CORVANTILE_SHOTS set to a folder, the views are saved
// there (run under Xvfb for the real platform).
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/model/AppModel.h"
#include "app/model/AssistantRuns.h"
#include "app/model/AssistantSetup.h"
#include "app/model/Preferences.h"
#include "app/model/WorkList.h"
#include "app/model/WorkspaceSession.h"
#include "app/screens/AssistantChooser.h"
#include "app/screens/WorkListView.h"
#include "app/screens/WorkspaceView.h"
#include "tests/app/AppFixture.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

// Pending events are processed first so layout and painting are current when the widget is
// grabbed; the name must already carry its ending.
void shoot(QWidget* widget, const char* name)
{
    const QString folder = qEnvironmentVariable("CORVANTILE_SHOTS");
    if (!folder.isEmpty()) {
        QCoreApplication::processEvents();
        widget->grab().save(folder + "/" + name);
    }
}

// PATH holding only `bin` (and the system's folders for the shell) while it lives.
class OnlyOnPath {
public:
    // PATH is saved, then replaced by bin followed by /usr/bin and /bin, and put back in the
    // destructor. The directory is created first so the search path exists.
    explicit OnlyOnPath(const fs::path& bin) : m_old(qgetenv("PATH"))
    {
        fs::create_directories(bin);
        qputenv("PATH", QByteArray(bin.string().c_str()) + ":/usr/bin:/bin");
    }
    ~OnlyOnPath() { qputenv("PATH", m_old); }

private:
    QByteArray m_old;
};

// Writes a file and makes it executable by the owner only, so assistant detection finds it on
// PATH. The default script starts /bin/false, which exits at once if run.
void program(const fs::path& file, const std::string& text = "#!/bin/false\n")
{
    writeFile(file, text);
    fs::permissions(file, fs::perms::owner_all);
}

// Points processes at a folder that is never created and leaves no application or desktop-entry
// folders to search, so detection depends on PATH alone.
AppEnvironment withoutWorkBuddy(AppEnvironment environment, const fs::path& root)
{
    environment.processes = root / "no-processes";
    environment.applicationFolders = std::vector<fs::path> {};
    environment.desktopEntryFolders = std::vector<fs::path> {};
    return environment;
}

} // namespace

class AssistantChooserTest : public QObject {
    Q_OBJECT
private slots:
    // Only gemini and codex are placed on PATH, and gemini is the preferred assistant, so claude
    // must show as not installed.
    void installedAssistantsFirstOthersGreyed();
    void noneInstalledOffersTheCopy();
    void rowReadsWorkingWhileTheAssistantRuns();
};

void AssistantChooserTest::installedAssistantsFirstOthersGreyed()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("选择");
    OnlyOnPath path(folders.root() / "bin");
    // The programs are written after OnlyOnPath has created the bin folder.
    program(folders.root() / "bin/gemini");
    program(folders.root() / "bin/codex");
    ScriptedQuestions questions;
    AppModel model(withoutWorkBuddy(folders.environment({ "--native-smoke-workspace", q(workspace) }), folders.root()),
        questions);
    model.preferences().setAssistant(QStringLiteral("gemini"));
    AssistantChooser chooser(model.assistant(), nullptr);
    chooser.resize(620, 480);
    chooser.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chooser));

    auto* gemini = chooser.findChild<QPushButton*>("assistant-gemini");
    auto* codex = chooser.findChild<QPushButton*>("assistant-codex");
    auto* claude = chooser.findChild<QPushButton*>("assistant-claude");
    auto* other = chooser.findChild<QPushButton*>("assistant-other");
    // Every button is looked up first, because a missing one would make the checks below
    // dereference null.
    QVERIFY(gemini && codex && claude && other);
    QVERIFY(gemini->isEnabled() && codex->isEnabled());
    QVERIFY(!claude->isEnabled());
    // A missing assistant's detail line shows its install command, while an installed one shows
    // where its skills are placed.
    QCOMPARE(chooser.findChild<QLabel*>("assistantDetail-claude")->text(),
        QStringLiteral("npm install -g @anthropic-ai/claude-code"));
    QCOMPARE(chooser.findChild<QLabel*>("assistantDetail-codex")->text(),
        QStringLiteral("已安装 · 兼容技能装在：~/.agents/skills/corvantile-trade-workbench"));
    QCOMPARE(other->text(), QStringLiteral("其他 MCP 助手（复制连接配置）"));
    // The "none found" label exists only when nothing is installed, so here the lookup must fail.
    QVERIFY(!chooser.findChild<QLabel*>("noAssistantFound"));
    // Installed ones come first on the screen too.
    QVERIFY(gemini->y() < claude->y() && codex->y() < claude->y());
    // The assistant in use can work without a window: the switch shows, off.
    auto* background = chooser.findChild<QCheckBox*>("backgroundRuns");
    // The switch is checked while the chooser is shown, since isVisible is false for widgets of a
    // hidden window.
    QVERIFY(background->isVisible() && !background->isChecked());
    shoot(&chooser, "chooser-two-installed.png");
}

void AssistantChooserTest::noneInstalledOffersTheCopy()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("没有助手");
    // bin stays empty, and with no application folders every listed assistant is disabled,
    // workbuddy included.
    OnlyOnPath path(folders.root() / "bin");
    ScriptedQuestions questions;
    // bundledEnvironment is used here, unlike the previous case; withoutWorkBuddy still removes
    // the other places to look.
    AppModel model(
        withoutWorkBuddy(folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) }), folders.root()),
        questions);
    AssistantChooser chooser(model.assistant(), nullptr);
    chooser.resize(620, 480);
    chooser.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chooser));

    auto* none = chooser.findChild<QLabel*>("noAssistantFound");
    QVERIFY(none && none->isVisible());
    for (const char* name : { "assistant-workbuddy", "assistant-claude", "assistant-gemini", "assistant-codex" })
        QVERIFY2(!chooser.findChild<QPushButton*>(name)->isEnabled(), name);
    // With no assistant in use, the background switch is hidden.
    QVERIFY(!chooser.findChild<QCheckBox*>("backgroundRuns")->isVisible());
    shoot(&chooser, "chooser-none.png");

    // Never a dead end: the copy works and says so where the user looks.
    QTest::mouseClick(chooser.findChild<QPushButton*>("assistant-other"), Qt::LeftButton);
    // The copy goes through ScriptedQuestions, which records the text; exactly one copy is made
    // and it names the connection id variable.
    QCOMPARE(questions.copied.size(), std::size_t { 1 });
    QVERIFY(questions.copied[0].contains(QStringLiteral("CORVANTILE_CONNECTION_ID")));
    // QTRY is used because the status text may arrive after the click returns.
    QTRY_COMPARE(chooser.findChild<QLabel*>("chooserStatus")->text(),
        QStringLiteral("连接配置已复制，可粘贴到任何支持 MCP 的助手。"));
}

void AssistantChooserTest::rowReadsWorkingWhileTheAssistantRuns()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("后台");
    const fs::path bin = folders.root() / "bin";
    OnlyOnPath path(bin);
    // `claude` played by the MCP client; it waits until it is stopped.
    const fs::path clients = qEnvironmentVariable("CORVANTILE_MCP_CLIENT_DIR").toStdString();
    fs::copy_file(qEnvironmentVariable("CORVANTILE_STANDIN_SCRIPT").toStdString(), clients / "standin-client.mjs",
        fs::copy_options::overwrite_existing);
    program(bin / "claude",
        "#!/bin/sh\nexec '" + qEnvironmentVariable("CORVANTILE_NODE").toStdString() + "' '"
            + (clients / "standin-client.mjs").string() + "' \"$@\"\n");
    // Set before the model starts any process, so the child inherits it and waits instead of
    // finishing.
    qputenv("STANDIN_MODE", "wait");
    ScriptedQuestions questions;
    AppModel model(folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) }), questions);
    model.preferences().setAssistant(QStringLiteral("claude"));
    // Background runs let the assistant work on the note without a window, which is what puts the
    // row into its working state.
    model.preferences().setBackgroundRuns(true);
    WorkspaceView view(model.session());
    view.resize(860, 650);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // refreshNow brings the model up to date before the view is used and again after each step
    // that changes notes.
    refreshNow(model);

    // As the user does it, then the list where the note waits for the assistant.
    view.findChild<QPlainTextEdit*>("updateInput")->setPlainText(QStringLiteral("德国客户来信询问 200 台水槽的交期和报价"));
    QTest::mouseClick(view.findChild<QPushButton*>("saveAndSend"), Qt::LeftButton);
    QTest::mouseClick(view.findChild<QPushButton*>("filterAssistant"), Qt::LeftButton);
    refreshNow(model);
    QVERIFY(!model.session().notes().empty());
    const QString id = QString::fromStdString(model.session().notes()[0].Id);
    // The note is the first in the session; if its run did not start, the model's message is
    // printed as the failure text.
    QVERIFY2(model.assistant().runs().running(id), qPrintable(model.message()));
    refreshNow(model);
    const WorkListModel* rows = view.workList()->listModel();
    // The row is found by the id role, not assumed to be first, because the filter and list order
    // may place other rows around it.
    int row = -1;
    for (int i = 0; i < rows->rowCount(); ++i)
        if (rows->data(rows->index(i), WorkListModel::IdRole).toString() == id)
            row = i;
    QVERIFY(row >= 0);
    QCOMPARE(rows->data(rows->index(row), WorkListModel::StatusRole).toString(), QStringLiteral("助手整理中…"));
    shoot(&view, "row-working.png");

    model.assistant().runs().stop(id);
    QTRY_VERIFY_WITH_TIMEOUT(!model.assistant().runs().running(id), 30000);
    QCOMPARE(rows->data(rows->index(row), WorkListModel::StatusRole).toString(), QStringLiteral("待助手整理"));
    qunsetenv("STANDIN_MODE");
}

QTEST_MAIN(AssistantChooserTest)
#include "AssistantChooserTest.moc"
