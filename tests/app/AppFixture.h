#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <string>

#include "app/model/AppModel.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Records.h"
#include "tests/app/ScriptedQuestions.h"
#include "tests/support/TempDir.h"

namespace corvantile::testing {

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

private:
    TempDir m_dir;
};

} // namespace corvantile::testing
