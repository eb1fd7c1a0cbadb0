#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>

#include "core/assistant/AssistantConnection.h"

namespace corvantile {

class AppModel;

// The assistant's side of the program: the compatibility skill, the
// assistant's connection to the current workspace, finding and opening the
// assistant, and handing it a note or a decision request. Synchronous, on the
// UI thread, without the busy flag; panels and alerts go through the user
// questions. The operations that "never raise" put their errors into the
// status line.
class AssistantSetup : public QObject {
    Q_OBJECT
public:
    explicit AssistantSetup(AppModel& app);

    AppModel& app() const { return m_app; }

    // Installs the compatibility skill; asks before backing up a changed one.
    // Raises (also "已取消技能安装，原技能保留" when the user declines).
    void installCompatibility();
    // Skill, then the assistant's connection to the current workspace; asks
    // before replacing a foreign entry. Raises.
    AssistantConnection configureAssistant();
    // configureAssistant(), then opens the assistant. Never raises.
    void connectAssistant();
    // "复制连接配置": configureAssistant(), then the very server entry it wrote,
    // as an `mcpServers` object, on the clipboard for any MCP assistant. Never raises.
    void copyConnection();
    // Puts the assistant's instruction for one note (or, with an empty note
    // identifier, one decision request) on the clipboard and opens the
    // assistant. Raises.
    void handoff(const QString& noteID, const QString& ticketID);

    // The installed assistant without asking: a running program, an
    // application folder entry, a desktop entry, or the location the user
    // chose earlier when it still holds a program; nullopt when none.
    std::optional<std::filesystem::path> findWorkBuddy() const;
    // findWorkBuddy(), else one alert "未找到 WorkBuddy": "手动选择…" (a chosen
    // location is checked, then remembered in native-preferences.json),
    // "复制连接配置" (copyConnection()) or "取消". Once the user declined, the
    // program does not ask again until it is restarted.
    std::optional<std::filesystem::path> workBuddy();
    // What openAssistant() did.
    enum class AssistantOpening { Opened, NotOpened, ConnectionCopied };
    // workBuddy(), then openApplication().
    AssistantOpening openAssistant();
    // Starts what workBuddy() found directly (no shell), detached; false when
    // nothing could be started.
    bool openApplication(const std::filesystem::path& application);

    // Whether the assistant's configuration holds this installation's entry
    // for the workspace at `root` (what configureAssistant() writes). Any thread.
    static bool configuredFor(const AssistantConnection& connection, const std::filesystem::path& root);

private:
    AppModel& m_app;
    // The user declined to name the assistant's location while this program runs.
    bool m_workBuddyDeclined = false;
    bool m_connectionCopiedInstead = false; // the last alert's answer was "复制连接配置"
};

} // namespace corvantile
