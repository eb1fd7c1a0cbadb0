#pragma once

#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "app/model/AppModel.h"
#include "app/model/WorkspaceSession.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Records.h"
#include "tests/app/ScriptedQuestions.h"
#include "tests/support/TempDir.h"

namespace corvantile::testing {

// A path as the model's QString arguments take it.
inline QString q(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// Runs one workbench refresh to its end and lets the page redraw: the rows it
// replaced are gone afterwards.
inline void refreshNow(AppModel& model)
{
    bool done = false;
    model.session().refresh([&] { done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// The payload of the runnable bundle in the build folder.
inline std::filesystem::path builtPayload()
{
    return std::filesystem::path(CORVANTILE_TEST_BUNDLE) / "Contents/Resources/Payload";
}

// Folders of one model: data, home and a working directory holding a copy of
// the built payload as `Resources` (the program started outside a bundle).
// Network calls go to a closed loopback port, so they fail at once.
class AppFolders {
public:
    AppFolders()
    {
        std::filesystem::create_directories(m_dir / "home");
        std::filesystem::create_directories(m_dir / "work");
        std::filesystem::copy(builtPayload(), m_dir / "work/Resources", std::filesystem::copy_options::recursive);
    }

    std::filesystem::path root() const { return m_dir.path(); }
    std::filesystem::path data() const { return m_dir / "data/Corvantile"; }
    std::filesystem::path home() const { return m_dir / "home"; }
    std::filesystem::path work() const { return m_dir / "work"; }

    AppEnvironment environment(QStringList arguments = {}) const
    {
        AppEnvironment environment;
        environment.arguments = QStringList { QStringLiteral("Corvantile") } + arguments;
        environment.executable = m_dir / "bin/Corvantile";
        environment.workingDirectory = work();
        environment.dataFolder = data();
        environment.home = home();
        environment.transport.connectTo = "www.corvantile.ai:443:127.0.0.1:9";
        // The assistant is looked for only in the test's own folders.
        environment.processes = m_dir / "proc";
        environment.applicationFolders = std::vector<std::filesystem::path> {};
        environment.desktopEntryFolders = std::vector<std::filesystem::path> {};
        return environment;
    }

    // The environment of a program started from a bundle in the test folder
    // whose bridge is a stand-in of `bridgeSize` bytes; the payload stays the
    // working directory's copy.
    AppEnvironment bundledEnvironment(QStringList arguments = {}, std::size_t bridgeSize = 4096) const
    {
        const auto bundle = m_dir / "Corvantile.app";
        writeFile(bundle / "Contents/MacOS/CorvantileBridge", std::string(bridgeSize, 'b'));
        AppEnvironment environment = this->environment(std::move(arguments));
        environment.executable = bundle / "Contents/MacOS/Corvantile";
        return environment;
    }

    // A workspace folder with inbox notes and decision requests of the given
    // statuses, written as the store writes them.
    std::filesystem::path workspace(const std::string& name, const std::vector<std::string>& noteStatuses = {},
        const std::vector<std::string>& ticketStatuses = {}) const
    {
        const auto root = m_dir / name;
        std::filesystem::create_directories(root / ".corvantile/customer-inbox/notes");
        std::filesystem::create_directories(root / ".corvantile/decisions/tickets");
        int n = 0;
        for (const auto& status : noteStatuses) {
            const std::string id = sha256(name + "note" + std::to_string(n)).substr(0, 32);
            const std::string at = "2026-12-0" + std::to_string(1 + n++) + "T08:00:00.000Z";
            const Record note = { { "Schema", 1 }, { "Revision", 1 }, { "Id", id }, { "Text", "客户来电询价 " + status },
                { "CreatedAt", at }, { "UpdatedAt", at }, { "Status", status }, { "Clarification", "" },
                { "LastError", "" }, { "DecisionFeedback", "" } };
            writeFile(root / ".corvantile/customer-inbox/notes" / (id + ".json"), jsonData(note));
        }
        for (const auto& status : ticketStatuses) {
            const std::string id = sha256(name + "ticket" + std::to_string(n++)).substr(0, 32);
            const Record ticket = { { "Id", id }, { "Title", "报价是否下调" }, { "Customer", "示例客户" },
                { "Question", "客户要求降价 5%" }, { "Status", status }, { "UpdatedAt", "2026-12-01T08:00:00.000Z" } };
            writeFile(root / ".corvantile/decisions/tickets" / (id + ".json"), jsonData(ticket));
        }
        return root;
    }

    // Archives, in `workspace`, one note whose events each name a next step
    // (title, owner, due date) for the customer folder `customer`; each event
    // gets its own project. The store's reminders then list them in order.
    static void archiveReminders(const std::filesystem::path& workspace, const std::string& customer,
        const std::vector<std::array<std::string, 3>>& steps)
    {
        writeFile(workspace / customer / "05-状态卡.md", "# 状态卡\n");
        writeFile(workspace / customer / "01-开发日志.md", "# 开发日志\n");
        writeFile(workspace / customer / "00-客户总览.md", "# 总览\n");
        const BusinessStore store(workspace);
        const std::string customerID = string(store.customers().at(0), "Id");
        const std::string version = string(store.context(customerID), "ContextVersion");
        Json events = Json::array();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            events.push_back(Record { { "CustomerId", customerID }, { "ContextVersion", version },
                { "Project", "项目" + std::to_string(i) }, { "Contact", "" }, { "Summary", "客户询价" },
                { "Source", "电话" }, { "EventDate", "" }, { "DueDate", steps[i][2] }, { "NextAction", steps[i][0] },
                { "Owner", steps[i][1] }, { "Facts", Json::array() }, { "Judgments", Json::array() },
                { "TeamOpinions", Json::array() }, { "OpenQuestions", Json::array() } });
        }
        const std::string id = string(store.add("客户来电，约下周寄样"), "Id");
        const Record note = store.propose(
            id, 1, Record { { "Summary", "整理" }, { "Questions", Json::array() }, { "Events", events } });
        store.apply(id, note["Proposal"]["Id"].get<std::string>());
    }

private:
    TempDir m_dir;
};

// With CORVANTILE_SCREENSHOT_DIR set, keeps a picture of `widget` for a
// person to look at.
inline void picture(QWidget* widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("CORVANTILE_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        QCoreApplication::processEvents();
        QVERIFY(widget->grab().save(folder + "/" + name + ".png", "PNG"));
    }
}

} // namespace corvantile::testing
