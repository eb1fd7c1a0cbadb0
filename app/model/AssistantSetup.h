#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <filesystem>
#include <map>
#include <optional>

#include "core/assistant/AssistantConnection.h"
#include "core/assistant/AssistantProfiles.h"

namespace corvantile {

class AppModel;
class AssistantRuns;

// One line of the assistant chooser.
struct AssistantChoice {
    QString id;
    QString name;
    QString installLine; // how to install it, for one that is not installed
    QString skillPlace;  // where its skill goes; empty when it has none
    bool installed = false;
    bool headless = false; // offers "后台整理"
    bool copyOnly = false; // "其他 MCP 助手（复制连接配置）"
    bool current = false;  // the assistant in use
};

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

    // The assistant in use (from the preferences; WorkBuddy until the user
    // chooses another) and its name.
    const AssistantProfile& profile() const;
    QString assistantName() const;
    // The connection status as the workbench shows it: WorkBuddy's as it
    // always was, any other assistant's with its name first.
    QString statusLabel(const QString& status) const;
    // Every known assistant: those found on this machine first, then the
    // others, then the copy. Looks at PATH and the home folder.
    QList<AssistantChoice> choices() const;
    // Connects the assistant `id` and makes it the one in use; our entry
    // leaves the previous assistant (nobody else's). Nothing changes when the
    // connection fails or the user cancels. Never raises.
    void chooseAssistant(const QString& id);
    // The client's program on PATH; nullopt when it is not installed.
    std::optional<std::filesystem::path> program(const AssistantProfile& profile) const;

    // Installs the compatibility skill where the assistant in use reads skills
    // (nothing for one without skills); asks before backing up a changed one.
    // Raises (also "已取消技能安装，原技能保留" when the user declines).
    void installCompatibility();
    // Skill, then the assistant's connection to the current workspace; asks
    // before replacing a foreign entry. Raises.
    void configureAssistant();
    // WorkBuddy: finds it first (a cancelled question writes nothing), then
    // configureAssistant() and opens it. Other assistants: configureAssistant().
    // Never raises.
    void connectAssistant();
    // "复制连接配置": configureAssistant(), then the very server entry it wrote,
    // as an `mcpServers` object, on the clipboard for any MCP assistant. Never raises.
    void copyConnection();
    // Hands one note (or, with an empty note identifier, one decision
    // request) to the assistant: WorkBuddy gets the instruction on the
    // clipboard and is opened; a command-line assistant is started in the
    // user's terminal with the instruction as its first message, or, with
    // "后台整理", without a window (runs()). Raises.
    void handoff(const QString& noteID, const QString& ticketID);
    // The runs without a window.
    AssistantRuns& runs() const { return *m_runs; }

    // Whether the assistant `profileId` is connected to the workspace of
    // `store` (responded) or configured for it. Any thread; never raises.
    struct ConnectionState {
        bool responded = false;
        bool configured = false;
    };
    static ConnectionState connectionState(const LocalStore& data, const std::filesystem::path& home,
        const std::string& profileId, const BusinessStore& store) noexcept;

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
    void configure(const AssistantProfile& profile);
    void installSkill(const AssistantProfile& profile);
    // copyConnection(); true when the entry is on the clipboard.
    bool copyEntry();
    AssistantConnection configureWorkBuddy();
    void configureClient(const AssistantProfile& profile);
    void disconnect(const AssistantProfile& profile);
    void startInTerminal(const AssistantProfile& profile, const std::string& text);
    void startInBackground(const AssistantProfile& profile, const QString& id, bool ticket, const std::string& text);
    std::map<std::string, std::string> clientEnvironment() const;

    AppModel& m_app;
    AssistantRuns* m_runs;
    // The user declined to name the assistant's location while this program runs.
    bool m_workBuddyDeclined = false;
    bool m_connectionCopiedInstead = false; // the last alert's answer was "复制连接配置"
};

} // namespace corvantile
