// The split of a long customer file from the workbench: the proposal row, the
// whole preview in the review sheet, approval, and undo from the same sheet.
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include "app/model/AppModel.h"
#include "app/model/WorkspaceSession.h"
#include "app/screens/WorkDetailSheet.h"
#include "app/screens/WorkspaceView.h"
#include "tests/app/AppFixture.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

const QString kRow = QStringLiteral("整理客户档案：甲");

// Thirty archive blocks of about 2,100 UTF-16 units over 2022 to 2027, newest
// first, then the user's own heading and note.
std::string longLog()
{
    std::string filler;
    for (int i = 0; i < 2000; ++i) {
        filler += "档";
    }
    std::string log;
    for (int i = 29; i >= 0; --i) {
        const std::string entry = "n" + std::to_string(i);
        log += "<!-- corvantile-dynamic:" + entry + " -->\n## 客户动态\n\n录入：" + std::to_string(2022 + i / 5)
            + "-06-01T10:00:00+08:00；动态ID：" + entry + "\n\n" + filler + "\n<!-- /corvantile-dynamic:" + entry
            + " -->\n\n";
    }
    return log + "# 开发日志\n用户自己的笔记\n";
}

// Every file of the customer folder, name -> bytes.
std::map<std::string, std::string> folder(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& item : fs::directory_iterator(dir)) {
        files[item.path().filename().string()] = readFile(item.path());
    }
    return files;
}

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

QPushButton* button(WorkDetailSheet* sheet, const QString& label)
{
    (void)QTest::qWaitFor([sheet] { return sheet->detail().detailsReady() && sheet->settled(); }, 20000);
    for (auto* button : sheet->findChildren<QPushButton*>()) {
        if (button->isVisible() && button->text() == label) {
            return button;
        }
    }
    return nullptr;
}

} // namespace

class VolumesSheetTest : public QObject {
    Q_OBJECT

private slots:
    void proposalIsPreviewedSplitAndUndone();
};

void VolumesSheetTest::proposalIsPreviewedSplitAndUndone()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("工作区");
    writeFile(workspace / "甲/00-客户总览.md", "# 甲总览\n");
    writeFile(workspace / "甲/01-开发日志.md", longLog());
    writeFile(workspace / "甲/05-状态卡.md", "# 状态卡\n阶段：S2\n");
    writeFile(workspace / "乙/00-客户总览.md", "# 乙总览\n");
    writeFile(workspace / "乙/01-开发日志.md", "# 开发日志\n");
    writeFile(workspace / "乙/05-状态卡.md", "# 状态卡\n");
    const auto before = folder(workspace / "甲");

    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    QWidget window;
    window.resize(860, 650);
    WorkspaceView view(model.session(), &window);
    view.resize(860, 650);
    window.show();
    refreshNow(model);

    // One row, for the long customer only, under the page's first filter.
    QCOMPARE(model.session().volumeProposals().size(), std::size_t(1));
    QVERIFY(view.pressRow(kRow));
    WorkDetailSheet* sheet = view.sheet();
    QVERIFY(sheet);
    QVERIFY(QTest::qWaitFor([sheet] { return sheet->detail().detailsReady(); }, 20000));
    QCoreApplication::processEvents();
    QCOMPARE(sheet->findChild<QLabel*>("detailTitle")->text(), QStringLiteral("核对客户档案整理"));
    QCOMPARE(sheet->findChild<QLabel*>("detailStatus")->text(), QStringLiteral("待确认整理"));
    QCOMPARE(buttons(sheet), (QStringList { "返回", "确认整理" }));
    QVERIFY(!sheet->findChild<QWidget*>("detailFeedback")->isVisibleTo(sheet)); // a split takes no comment

    // The preview is every file the split writes, whole, as the store plans it.
    const BusinessStore store(workspace);
    const std::string customerId = string(model.session().volumeProposals()[0], "Id");
    std::map<std::string, std::string> planned;
    for (const auto& change : store.previewVolumes(customerId)) {
        planned[change.relative] = change.after;
    }
    std::map<std::string, std::string> previewed;
    for (auto* group : sheet->findChildren<QWidget*>("previewFile")) {
        previewed[group->findChild<QLabel*>("previewFileTitle")->text().toStdString()]
            = group->findChild<QLabel*>("previewFileText")->text().toStdString();
    }
    // The stored paths, written with the system's separator.
    std::map<std::string, std::string> shown;
    for (const auto& [relative, text] : planned) {
        std::string path = relative;
        std::replace(path.begin(), path.end(), '\\', '/');
        shown[path] = text;
    }
    QCOMPARE(previewed, shown);
    QCOMPARE(previewed.size(), std::size_t(3)); // the log and its 2022 and 2023 volumes

    // The sheet at the window's size: the log's new text opened for the picture.
    sheet->findChildren<QToolButton*>("previewFileToggle").first()->setChecked(true);
    QCoreApplication::processEvents();
    QVERIFY(sheet->width() <= window.width() && sheet->height() <= window.height());
    picture(sheet, "volumes-proposal");

    QTest::mouseClick(button(sheet, "确认整理"), Qt::LeftButton);
    QCOMPARE(sheet->detail().error(), QString());
    auto after = folder(workspace / "甲");
    for (const auto& [relative, text] : planned) {
        const std::string name = relative.substr(relative.rfind('\\') + 1);
        QCOMPARE(after[name], text);
    }
    QCOMPARE(sheet->findChild<QLabel*>("detailStatus")->text(), QStringLiteral("已整理"));
    QCOMPARE(buttons(sheet), (QStringList { "返回", "撤销本次整理" }));
    refreshNow(model);
    QVERIFY(model.session().volumeProposals().empty());
    picture(sheet, "volumes-applied");

    QTest::mouseClick(button(sheet, "撤销本次整理"), Qt::LeftButton);
    QCOMPARE(sheet->detail().error(), QString());
    QCOMPARE(folder(workspace / "甲"), before);
    QCOMPARE(sheet->findChild<QLabel*>("detailStatus")->text(), QStringLiteral("已撤销"));
    QCOMPARE(buttons(sheet), (QStringList { "返回" }));
    refreshNow(model);
    QCOMPARE(model.session().volumeProposals().size(), std::size_t(1));
}

QTEST_MAIN(VolumesSheetTest)
#include "VolumesSheetTest.moc"
