// The compatibility skill, the assistant's connection, finding and opening the
// assistant, and the hand-off of one record.
#include "app/model/AssistantSetup.h"

#include <QProcess>
#include <QProcessEnvironment>

#include "app/model/AppModel.h"
#include "app/model/AssistantLocator.h"
#include "app/model/AssistantRuns.h"
#include "app/model/AssistantTexts.h"
#include "app/model/ModelTexts.h"
#include "app/model/Preferences.h"
#include "app/model/UserQuestions.h"
#include "app/model/WorkspaceSession.h"
#include "core/assistant/ClientCommand.h"
#include "core/assistant/ClientConnection.h"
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

QString qText(std::string_view text)
{
    // Building from data() and size() needs no terminating null in the view.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString nameOf(const AssistantProfile& profile)
{
    return qText(profile.name);
}

QStringList qList(const std::vector<std::string>& items)
{
    QStringList result;
    for (const std::string& item : items) {
        result << QString::fromStdString(item);
    }
    return result;
}

// Runs `configure` without permission to replace; when a foreign entry stands
// in the way, asks the user and runs it again with permission.
template <class Configure>
void withConsent(UserQuestions& questions, Configure configure)
{
    // The first attempt runs without permission to replace. Any error other than a consent refusal
    // propagates unchanged.
    try {
        configure(false);
        return;
    } catch (const NativeError& error) {
        if (!needsConsent(error)) {
            throw;
        }
    }
    const int answer = questions.alert(texts::kSwitchConnectionTitle, texts::kSwitchConnectionText,
        { texts::kSwitchConnectionButton, texts::kCancel });
    // Answer 0 is the first button, the switch. Any other answer, closing the question included,
    // cancels with an error. The second attempt may still throw.
    if (answer != 0) {
        throw NativeError(texts::kConnectionCancelled.toStdString());
    }
    configure(true);
}

} // namespace

AssistantSetup::AssistantSetup(AppModel& app) : QObject(&app), m_app(app), m_runs(new AssistantRuns(app)) {}

// ---- Which assistant -----------------------------------------------------------------

const AssistantProfile& AssistantSetup::profile() const
{
    const AssistantProfile* chosen = findProfile(m_app.preferences().assistant().toStdString());
    // An unknown or empty preference falls back to the first profile. installCompatibility and
    // configureWorkBuddy also take their skill from that first profile.
    return chosen ? *chosen : assistantProfiles().front();
}

QString AssistantSetup::assistantName() const
{
    return nameOf(profile());
}

QString AssistantSetup::statusLabel(const QString& status) const
{
    // A workBuddyFile profile shows the bare status. Every other profile puts its name and " · "
    // in front of it.
    return profile().kind == ConnectionKind::workBuddyFile ? status : assistantName() + QStringLiteral(" · ") + status;
}

std::optional<fs::path> AssistantSetup::program(const AssistantProfile& profile) const
{
    // The program is looked up on PATH at each call; nothing is cached.
    return findOnPath(std::string(profile.program), qEnvironmentVariable("PATH").toStdString());
}

std::map<std::string, std::string> AssistantSetup::clientEnvironment() const
{
    return {};
}

QList<AssistantChoice> AssistantSetup::choices() const
{
    // Order: installed choices, then missing ones, then the copy-only choice last. For example,
    // profiles [A installed, B missing, copy, C installed] give [A, C, B, copy].
    QList<AssistantChoice> found;
    QList<AssistantChoice> missing;
    AssistantChoice copy;
    for (const AssistantProfile& each : assistantProfiles()) {
        AssistantChoice choice;
        choice.id = qText(each.id);
        choice.name = nameOf(each);
        choice.installLine = qText(each.installLine);
        if (!each.skillTarget.empty()) {
            choice.skillPlace = QStringLiteral("~/") + qText(each.skillTarget);
        }
        choice.headless = each.headless;
        // Compares addresses, not ids.
        choice.current = &each == &profile();
        switch (each.kind) {
        case ConnectionKind::copyOnly:
            choice.copyOnly = true;
            // A copy-only choice needs no program, so it always counts as installed.
            choice.installed = true;
            copy = choice;
            continue;
        case ConnectionKind::workBuddyFile:
            choice.installed = findWorkBuddy().has_value();
            break;
        case ConnectionKind::clientCommand:
            choice.installed = program(each).has_value();
            break;
        }
        (choice.installed ? found : missing).push_back(choice);
    }
    return found + missing + QList<AssistantChoice>{copy};
}

void AssistantSetup::chooseAssistant(const QString& id)
{
    const AssistantProfile* chosen = findProfile(id.toStdString());
    if (!chosen) {
        return;
    }
    // The new assistant is configured before the preference is saved. On any failure the message
    // is set and both the preference and the previous connection stay as they were.
    const AssistantProfile& previous = profile();
    if (chosen->kind == ConnectionKind::copyOnly) {
        if (!copyEntry()) {
            return;
        }
    } else {
        try {
            configure(*chosen);
        } catch (...) {
            m_app.setMessage(errorText(std::current_exception()));
            return;
        }
    }
    if (chosen->kind == ConnectionKind::clientCommand) {
        m_app.setMessage(nameOf(*chosen) + texts::kConnectedTo);
    } else if (chosen->kind == ConnectionKind::workBuddyFile) {
        m_app.setMessage(texts::kConnectionReady);
    }
    m_app.preferences().setAssistant(id);
    // WorkBuddy and the copy share one entry; every other pair has two.
    const bool sharedEntry = previous.kind != ConnectionKind::clientCommand && chosen->kind != ConnectionKind::clientCommand;
    if (&previous != chosen && !sharedEntry) {
        try {
            disconnect(previous);
        } catch (...) {
            // A failed disconnect adds to the message but keeps the new choice.
            m_app.setMessage(m_app.message() + texts::kPreviousKept + errorText(std::current_exception()));
        }
    }
    m_app.session().refresh();
}

void AssistantSetup::disconnect(const AssistantProfile& previous)
{
    const LocalStore* local = m_app.local();
    if (!local) {
        return;
    }
    // "其他 MCP 助手" shares WorkBuddy's entry (the copy is made from it).
    if (previous.kind == ConnectionKind::clientCommand) {
        // A client whose program is no longer on PATH is left without a disconnect.
        if (const auto found = program(previous)) {
            ClientConnection(*local, m_app.environment().home, previous, *found, clientEnvironment()).disconnect();
        }
    } else {
        AssistantConnection(*local, m_app.environment().home).disconnect();
    }
}

AssistantSetup::ConnectionState AssistantSetup::connectionState(
    const LocalStore& data, const fs::path& home, const std::string& profileId, const BusinessStore& store) noexcept
{
    // noexcept: any exception leaves both fields at their defaults.
    ConnectionState state;
    try {
        const AssistantProfile* chosen = findProfile(profileId);
        if (chosen && chosen->kind == ConnectionKind::clientCommand) {
            // The record says what we wrote; asking the client itself every few
            // seconds would start a program each time.
            const Record record = jsonRecord(data.read("assistant-connections/" + profileId + ".json", kSettingsLimit));
            state.responded = AssistantConnection::presenceAnswers(record, store);
            state.configured = string(record, "Workspace") == store.workspace();
            return state;
        }
        const AssistantConnection connection(data, home);
        state.responded = connection.responded(store);
        // Configured means the connection's arguments point at this workspace's store root.
        state.configured = configuredFor(connection, store.store().root());
    } catch (...) {
    }
    return state;
}

bool AssistantSetup::configuredFor(const AssistantConnection& connection, const fs::path& root)
{
    try {
        const Record config = jsonRecord(connection.home().read(AssistantConnection::kConfigFile, kSettingsLimit));
        const Json& args = config.at("mcpServers").at(AssistantConnection::kKey).at("args");
        // The entry's last argument must equal the root path string. A missing key, a wrong JSON
        // type or an unreadable file gives false.
        return args.is_array() && !args.empty() && args.back() == root.string();
    } catch (...) {
        return false;
    }
}

void AssistantSetup::installCompatibility()
{
    installSkill(profile().kind == ConnectionKind::copyOnly ? assistantProfiles().front() : profile());
}

void AssistantSetup::installSkill(const AssistantProfile& current)
{
    const LocalStore* local = m_app.local();
    // Needs both the data folder and the payload; either one missing raises.
    if (!local || !m_app.payload()) {
        throw NativeError(texts::kSkillNotReady.toStdString());
    }
    // A profile with no skill target has nothing to install, and this is not an error.
    if (current.skillTarget.empty()) {
        return;
    }
    const SkillInstallation installer(*local, *m_app.payload(), m_app.environment().home,
        { std::string(current.skillTarget), std::string(current.skillBackups), std::string(current.skillRecord) });
    // The same consent pattern as withConsent, with its own texts: the first try may not replace,
    // and the second runs only after the user agrees.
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

void AssistantSetup::configureAssistant()
{
    configure(profile());
}

void AssistantSetup::configure(const AssistantProfile& chosen)
{
    if (!m_app.local() || !m_app.session().store()) {
        throw NativeError(texts::kConnectionNeedsWorkspace.toStdString());
    }
    // Every kind other than a client command, copy-only included, configures the file-based
    // connection.
    if (chosen.kind != ConnectionKind::clientCommand) {
        configureWorkBuddy();
        return;
    }
    // An early check so the error names the install line. configureClient relies on it when it
    // dereferences program().
    if (!program(chosen)) {
        throw NativeError((nameOf(chosen) + texts::kNotInstalled + qText(chosen.installLine)).toStdString());
    }
    // A connection is never configured without the skill.
    installSkill(chosen);
    configureClient(chosen);
}

void AssistantSetup::configureClient(const AssistantProfile& chosen)
{
    const fs::path root = m_app.session().store()->store().root();
    // The client is looked up on PATH a second time here. The bridge path is built next to the
    // running executable inside its bundle.
    const ClientConnection connection(*m_app.local(), m_app.environment().home, chosen, *program(chosen), clientEnvironment());
    const fs::path bridge = bundle::containing(m_app.environment().executable) / bundle::kBridge;
    withConsent(m_app.questions(), [&](bool allowReplace) { connection.configure(root, bridge, allowReplace); });
    m_app.session().refresh();
}

// Returns the connection so copyEntry can read back the entry just written.
AssistantConnection AssistantSetup::configureWorkBuddy()
{
    const LocalStore* local = m_app.local();
    const BusinessStore* store = m_app.session().store();
    if (!local || !store) {
        throw NativeError(texts::kConnectionNeedsWorkspace.toStdString());
    }
    const fs::path root = store->store().root();
    installSkill(assistantProfiles().front());
    AssistantConnection connection(*local, m_app.environment().home);
    const fs::path bridge = bundle::containing(m_app.environment().executable) / bundle::kBridge;
    withConsent(m_app.questions(), [&](bool allowReplace) { connection.configure(root, bridge, allowReplace); });
    m_app.session().refresh();
    return connection;
}

void AssistantSetup::connectAssistant()
{
    if (!m_app.local() || !m_app.session().store()) {
        m_app.setMessage(texts::kConnectionNeedsWorkspace);
        return;
    }
    const AssistantProfile& current = profile();
    if (current.kind == ConnectionKind::copyOnly) {
        copyConnection();
        return;
    }
    if (current.kind == ConnectionKind::clientCommand) {
        try {
            configure(current);
            m_app.setMessage(nameOf(current) + texts::kConnectedTo);
        } catch (...) {
            m_app.setMessage(errorText(std::current_exception()));
        }
        return;
    }
    // WorkBuddy is found before anything is written: a user who cancels the
    // question where it is has connected nothing.
    m_connectionCopiedInstead = false;
    const auto application = workBuddy();
    if (m_connectionCopiedInstead) {
        return; // copyConnection() said what is on the clipboard
    }
    if (!application) {
        m_app.setMessage(texts::kNothingWritten);
        return;
    }
    try {
        configureWorkBuddy();
    } catch (...) {
        m_app.setMessage(errorText(std::current_exception()));
        return;
    }
    // The connection is written even when the application cannot be opened; only the message
    // differs.
    m_app.setMessage(openApplication(*application) ? texts::kConnectionReady : texts::kConnectionReadyNotOpened);
}

void AssistantSetup::copyConnection()
{
    copyEntry();
}

// Configures first and then copies only this one entry, wrapped as {"mcpServers": {key: entry}}.
// Returns false, with the error as the message, on any failure, so chooseAssistant keeps the old
// choice.
bool AssistantSetup::copyEntry()
{
    try {
        const AssistantConnection connection = configureWorkBuddy();
        const Record config = jsonRecord(connection.home().read(AssistantConnection::kConfigFile, kSettingsLimit));
        const Json entry = config.at("mcpServers").at(AssistantConnection::kKey);
        const Json servers = { { "mcpServers", { { AssistantConnection::kKey, entry } } } };
        m_app.questions().copy(QString::fromStdString(jsonData(servers)));
        m_app.setMessage(texts::kConnectionCopied);
        return true;
    } catch (...) {
        m_app.setMessage(errorText(std::current_exception()));
        return false;
    }
}

void AssistantSetup::handoff(const QString& noteID, const QString& ticketID)
{
    const AssistantProfile& current = profile();
    const std::string workspace = m_app.session().workspacePath().toStdString();
    // A non-empty note id wins; otherwise the text is built for the decision request.
    const std::string text = !noteID.isEmpty()
        ? AssistantConnection::handoff(noteID.toStdString(), workspace)
        : AssistantConnection::decisionHandoff(ticketID.toStdString(), workspace);
    if (current.kind == ConnectionKind::clientCommand) {
        // Configuring may throw, and the error propagates to the caller.
        configure(current);
        if (m_app.preferences().backgroundRuns() && current.headless) {
            // The id is the ticket's when the note id is empty, and `ticket` is true exactly then.
            startInBackground(current, noteID.isEmpty() ? ticketID : noteID, noteID.isEmpty(), text);
        } else {
            startInTerminal(current, text);
        }
        return;
    }
    configureWorkBuddy();
    m_app.questions().copy(QString::fromStdString(text));
    if (current.kind == ConnectionKind::copyOnly) {
        // Another MCP assistant: the user pastes the instruction there.
        m_app.setMessage(texts::kInstructionCopied);
        return;
    }
    // With ConnectionCopied the clipboard now holds the connection instead of the instruction, and
    // copyConnection() has already set the message.
    const AssistantOpening opening = openAssistant();
    if (opening != AssistantOpening::ConnectionCopied) {
        m_app.setMessage(opening == AssistantOpening::Opened ? texts::kHandedOff : texts::kInstructionCopied);
    }
}

void AssistantSetup::startInTerminal(const AssistantProfile& current, const std::string& text)
{
    const auto terminal = AssistantLocator::terminal(m_app.preferences().terminal());
    if (!terminal) {
        throw NativeError(texts::kNoTerminal.toStdString());
    }
    // The terminal found is remembered, so the next hand-off takes it directly as long as it is
    // still a program.
    if (m_app.preferences().terminal() != terminal) {
        m_app.preferences().setTerminal(*terminal);
    }
    const QString folder = m_app.session().workspacePath();
    const QStringList arguments = AssistantLocator::terminalArguments(
        *terminal, folder, fromPath(*program(current)), qList(interactiveArguments(current, text)));
    QProcess start;
    start.setProgram(fromPath(*terminal));
    start.setArguments(arguments);
    start.setWorkingDirectory(folder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), fromPath(m_app.environment().home));
    start.setProcessEnvironment(environment);
    // Detached so that the terminal keeps running on its own. HOME is set from the environment, as
    // for background runs.
    if (!start.startDetached()) {
        throw NativeError((texts::kTerminalFailed + fromPath(*terminal)).toStdString());
    }
    m_app.setMessage(nameOf(current) + texts::kStartedInTerminal);
}

void AssistantSetup::startInBackground(const AssistantProfile& current, const QString& id, bool ticket, const std::string& text)
{
    const LocalStore& local = *m_app.local();
    // The run starts the bridge exactly as the connection names it, so the
    // presence check sees the same connection.
    const Record record = jsonRecord(local.read("assistant-connections/" + std::string(current.id) + ".json", kSettingsLimit));
    const BridgeEntry entry { AssistantConnection::kKey, string(record, "Executable"), strings(record, "Args"),
        string(record, "ConnectionId") };
    fs::path policyFile;
    // A policy file is written only when the profile has a policy; otherwise an empty path is
    // passed on.
    if (const std::string policy = headlessPolicy(current, entry.key); !policy.empty()) {
        const std::string name = "assistant-runs/" + std::string(current.id) + "-policy.toml";
        local.write(name, policy);
        policyFile = local.path(name, false);
    }
    // AssistantRuns::start raises when the program cannot start, so the success message is set
    // only after it returns.
    m_runs->start(id, ticket, fromPath(*program(current)), qList(headlessArguments(current, entry, text, policyFile)),
        m_app.session().workspacePath(), nameOf(current));
    m_app.setMessage(nameOf(current) + texts::kStartedInBackground);
}

// ---- Finding and opening the assistant ----------------------------------------------

std::optional<fs::path> AssistantSetup::findWorkBuddy() const
{
    // A new locator for each call, given the remembered choice as the last resort.
    return AssistantLocator(m_app.environment(), m_app.questions()).find(m_app.preferences().workBuddyChoice());
}

bool AssistantSetup::openApplication(const fs::path& application)
{
    return AssistantLocator(m_app.environment(), m_app.questions()).open(application);
}

AssistantSetup::AssistantOpening AssistantSetup::openAssistant()
{
    // Reset so that the result reflects only this call's question.
    m_connectionCopiedInstead = false;
    if (const auto application = workBuddy()) {
        return openApplication(*application) ? AssistantOpening::Opened : AssistantOpening::NotOpened;
    }
    return m_connectionCopiedInstead ? AssistantOpening::ConnectionCopied : AssistantOpening::NotOpened;
}

std::optional<fs::path> AssistantSetup::workBuddy()
{
    // When the assistant is found, no question is asked.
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
    // Answer indices follow the button order: 0 chooses a file, 1 copies the connection, and any
    // other answer cancels.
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
    // Once saved, find() returns this location whenever the automatic sources find nothing.
    m_app.preferences().setWorkBuddyChoice(location);
    return location;
}

} // namespace corvantile
