// The compatibility skill, the assistant's connection, finding and opening the
// assistant, and the hand-off of one record.
#include "app/model/AssistantSetup.h"

#include "app/model/AppModel.h"
#include "app/model/AssistantLocator.h"
#include "app/model/ModelTexts.h"
#include "app/model/Preferences.h"
#include "app/model/UserQuestions.h"
#include "app/model/WorkspaceSession.h"
#include "core/assistant/SkillInstallation.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/NativeError.h"
#include "core/products/AppBundle.h"

namespace corvantile {

namespace fs = std::filesystem;

namespace {

// Whether `error` is a refusal the user may overrule.
bool needsConsent(const NativeError& error)
{
    return error.reason() == NativeError::Reason::needsConsent;
}

} // namespace

AssistantSetup::AssistantSetup(AppModel& app) : QObject(&app), m_app(app) {}

bool AssistantSetup::configuredFor(const AssistantConnection& connection, const fs::path& root)
{
    try {
        const Record config = jsonRecord(connection.home().read(AssistantConnection::kConfigFile, kSettingsLimit));
        const Json& args = config.at("mcpServers").at(AssistantConnection::kKey).at("args");
        return args.is_array() && !args.empty() && args.back() == root.string();
    } catch (...) {
        return false;
    }
}

void AssistantSetup::installCompatibility()
{
    const LocalStore* local = m_app.local();
    if (!local || !m_app.payload()) {
        throw NativeError(texts::kSkillNotReady.toStdString());
    }
    const SkillInstallation installer(*local, *m_app.payload(), m_app.environment().home);
    try {
        installer.install(false);
        return;
    } catch (const NativeError& error) {
        if (!needsConsent(error)) {
            throw;
        }
    }
    const int answer = m_app.questions().alert(
        texts::kSkillBackupTitle, texts::kSkillBackupText, { texts::kSkillBackupButton, texts::kCancel });
    if (answer != 0) {
        throw NativeError(texts::kSkillCancelled.toStdString());
    }
    installer.install(true);
}

AssistantConnection AssistantSetup::configureAssistant()
{
    const LocalStore* local = m_app.local();
    const BusinessStore* store = m_app.session().store();
    if (!local || !store) {
        throw NativeError(texts::kConnectionNeedsWorkspace.toStdString());
    }
    const fs::path root = store->store().root();
    installCompatibility();
    AssistantConnection connection(*local, m_app.environment().home);
    const fs::path bridge = bundle::containing(m_app.environment().executable) / bundle::kBridge;
    try {
        connection.configure(root, bridge, false);
    } catch (const NativeError& error) {
        if (!needsConsent(error)) {
            throw;
        }
        const int answer = m_app.questions().alert(texts::kSwitchConnectionTitle, texts::kSwitchConnectionText,
            { texts::kSwitchConnectionButton, texts::kCancel });
        if (answer != 0) {
            throw NativeError(texts::kConnectionCancelled.toStdString());
        }
        connection.configure(root, bridge, true);
    }
    m_app.session().refresh();
    return connection;
}

void AssistantSetup::connectAssistant()
{
    try {
        configureAssistant();
    } catch (...) {
        m_app.setMessage(errorText(std::current_exception()));
        return;
    }
    switch (openAssistant()) {
    case AssistantOpening::Opened:
        m_app.setMessage(texts::kConnectionReady);
        break;
    case AssistantOpening::NotOpened:
        m_app.setMessage(texts::kConnectionReadyNotOpened);
        break;
    case AssistantOpening::ConnectionCopied:
        break; // copyConnection() said what is on the clipboard
    }
}

void AssistantSetup::copyConnection()
{
    try {
        const AssistantConnection connection = configureAssistant();
        const Record config = jsonRecord(connection.home().read(AssistantConnection::kConfigFile, kSettingsLimit));
        const Json entry = config.at("mcpServers").at(AssistantConnection::kKey);
        const Json servers = { { "mcpServers", { { AssistantConnection::kKey, entry } } } };
        m_app.questions().copy(QString::fromStdString(jsonData(servers)));
        m_app.setMessage(texts::kConnectionCopied);
    } catch (...) {
        m_app.setMessage(errorText(std::current_exception()));
    }
}

void AssistantSetup::handoff(const QString& noteID, const QString& ticketID)
{
    const AssistantConnection connection = configureAssistant();
    const std::string workspace = m_app.session().workspacePath().toStdString();
    const std::string text = !noteID.isEmpty()
        ? AssistantConnection::handoff(noteID.toStdString(), workspace)
        : AssistantConnection::decisionHandoff(ticketID.toStdString(), workspace);
    m_app.questions().copy(QString::fromStdString(text));
    const AssistantOpening opening = openAssistant();
    if (opening != AssistantOpening::ConnectionCopied) {
        m_app.setMessage(opening == AssistantOpening::Opened ? texts::kHandedOff : texts::kInstructionCopied);
    }
}

// ---- Finding and opening the assistant ----------------------------------------------

std::optional<fs::path> AssistantSetup::findWorkBuddy() const
{
    return AssistantLocator(m_app.environment(), m_app.questions()).find(m_app.preferences().workBuddyChoice());
}

bool AssistantSetup::openApplication(const fs::path& application)
{
    return AssistantLocator(m_app.environment(), m_app.questions()).open(application);
}

AssistantSetup::AssistantOpening AssistantSetup::openAssistant()
{
    m_connectionCopiedInstead = false;
    if (const auto application = workBuddy()) {
        return openApplication(*application) ? AssistantOpening::Opened : AssistantOpening::NotOpened;
    }
    return m_connectionCopiedInstead ? AssistantOpening::ConnectionCopied : AssistantOpening::NotOpened;
}

std::optional<fs::path> AssistantSetup::workBuddy()
{
    if (auto found = findWorkBuddy()) {
        return found;
    }
    if (m_workBuddyDeclined) {
        return std::nullopt;
    }
    // Once declined, sends and connects stop asking until the next start.
    m_workBuddyDeclined = true;
    const int answer = m_app.questions().alert(texts::kWorkBuddyNotFoundTitle, texts::kWorkBuddyNotFoundText,
        { texts::kChooseManually, texts::kCopyConnection, texts::kCancel });
    if (answer == 1) {
        copyConnection();
        m_connectionCopiedInstead = true;
        return std::nullopt;
    }
    if (answer != 0) {
        return std::nullopt;
    }
    const auto chosen = m_app.questions().chooseFile(texts::kChooseWorkBuddy, fromPath(m_app.environment().home));
    if (!chosen || chosen->isEmpty()) {
        return std::nullopt;
    }
    const fs::path location = toPath(*chosen);
    // A location that starts nothing is not remembered; the next use asks again.
    m_workBuddyDeclined = false;
    if (!AssistantLocator::startable(location)) {
        return std::nullopt;
    }
    m_app.preferences().setWorkBuddyChoice(location);
    return location;
}

} // namespace corvantile
