// Workspace and assistant setup: creating or choosing the customer workspace,
// the compatibility skill, the assistant's connection and finding the assistant.
#include "app/model/AppModel.h"

#include <QFileSystemWatcher>
#include <QTimer>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "app/model/ModelTexts.h"
#include "app/model/UserQuestions.h"
#include "core/assistant/SkillInstallation.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/products/AppBundle.h"
#include "core/workspace/WorkspaceSetup.h"

namespace corvantile {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSettingsLimit = 524288;
constexpr std::uint64_t kDesktopEntryLimit = 1048576;
constexpr const char* kWorkspaceFile = "workspace.json";
const QString kAssistantName = QStringLiteral("workbuddy");

QString fromPath(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

fs::path toPath(const QString& text)
{
    return fs::path(text.toStdString());
}

bool namesAssistant(const QString& name)
{
    return name.contains(kAssistantName, Qt::CaseInsensitive);
}

// A folder's direct entries, sorted by name so the search is repeatable; an
// unreadable folder has none.
std::vector<fs::path> entries(const fs::path& folder)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A small file's bytes, following links (desktop entries are often links into
// a package's own folder); nothing when unreadable or larger than `limit`.
std::optional<std::string> readSmallFile(const fs::path& file, std::uint64_t limit)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > limit) {
            return std::nullopt;
        }
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// The [Desktop Entry] group of a desktop file as key -> value (unlocalised keys).
std::map<QString, QString> desktopEntry(const std::string& bytes)
{
    std::map<QString, QString> values;
    bool inEntry = false;
    for (const QString& raw : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        const auto equals = line.indexOf(QLatin1Char('='));
        if (inEntry && equals > 0) {
            values.emplace(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
        }
    }
    return values;
}

// The program and arguments of a desktop entry's Exec value, split by the
// entry format's own quoting rules (never by a shell), field codes removed.
QStringList execArguments(const QString& exec)
{
    // General string escapes of the format first.
    QString value;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        if (exec[i] == QLatin1Char('\\') && i + 1 < exec.size()) {
            const QChar next = exec[i + 1];
            if (next == QLatin1Char('s')) {
                value += QLatin1Char(' ');
                ++i;
                continue;
            }
            if (next == QLatin1Char('\\')) {
                // Kept doubled: the quoting rules below read it once more.
                value += QStringLiteral("\\\\");
                ++i;
                continue;
            }
        }
        value += exec[i];
    }
    QStringList arguments;
    QString current;
    bool quoted = false;
    bool started = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < value.size()) {
                current += value[++i];
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == QLatin1Char('"')) {
            quoted = true;
            started = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (started) {
                arguments.append(current);
            }
            current.clear();
            started = false;
        } else if (c == QLatin1Char('%') && i + 1 < value.size()) {
            const QChar code = value[++i];
            if (code == QLatin1Char('%')) {
                current += code;
                started = true;
            }
            // Every other field code stands for files or names we do not pass.
        } else {
            current += c;
            started = true;
        }
    }
    if (started) {
        arguments.append(current);
    }
    return arguments;
}

bool executableFile(const fs::path& file)
{
    std::error_code error;
    const auto status = fs::status(file, error);
    return !error && fs::is_regular_file(status)
        && (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec))
        != fs::perms::none;
}

// The program inside an application folder: Contents/MacOS/<name>, AppRun,
// <name>, or the only kind of program Contents/MacOS holds.
std::optional<fs::path> programIn(const fs::path& folder)
{
    const fs::path stem = folder.stem();
    for (const fs::path& candidate : { folder / "Contents/MacOS" / stem, folder / "AppRun", folder / stem }) {
        if (executableFile(candidate)) {
            return candidate;
        }
    }
    for (const fs::path& candidate : entries(folder / "Contents/MacOS")) {
        if (executableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Whether openApplication() could start something from `location`: a program,
// a folder holding one, or a desktop entry with an Exec line.
bool startable(const fs::path& location)
{
    std::error_code error;
    if (location.extension() == ".desktop" && fs::is_regular_file(location, error)) {
        const auto bytes = readSmallFile(location, kDesktopEntryLimit);
        return bytes && desktopEntry(*bytes).contains(QStringLiteral("Exec"));
    }
    if (fs::is_directory(location, error)) {
        return programIn(location).has_value();
    }
    return executableFile(location);
}

std::vector<fs::path> defaultDesktopEntryFolders(const fs::path& home)
{
    std::vector<fs::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome && fs::path(dataHome).is_absolute()) {
        folders.push_back(fs::path(dataHome) / "applications");
    } else {
        folders.push_back(home / ".local/share/applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    const QString list
        = dataDirs && *dataDirs ? QString::fromLocal8Bit(dataDirs) : QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : list.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (fs::path(toPath(dir)).is_absolute()) {
            folders.push_back(toPath(dir) / "applications");
        }
    }
    return folders;
}

} // namespace

// ---- Workspace -----------------------------------------------------------------

void AppModel::setWorkspaceState(std::optional<CustomerWorkspace> workspace)
{
    // Nothing of the previous workspace may be shown, or acted on, under the
    // new path: the lists are emptied before the new ones load.
    setNotes({});
    setTickets({});
    setReminders({});
    setVolumeProposals({});
    m_workspace = std::move(workspace);
    const QString path = m_workspace ? fromPath(m_workspace->store().root()) : QString();
    if (m_workspacePath != path) {
        m_workspacePath = path;
        emit workspacePathChanged();
    }
    watchWorkspace();
}

void AppModel::watchWorkspace()
{
    QSet<QString> wanted;
    if (m_workspace) {
        const fs::path root = m_workspace->store().root();
        for (const char* folder : { ".corvantile", ".corvantile/customer-inbox", ".corvantile/customer-inbox/notes",
                 ".corvantile/decisions", ".corvantile/decisions/tickets" }) {
            // A linked folder anywhere on the way is the store's refusal to
            // make, not ours to follow: it would lead outside the workspace.
            fs::path at = root;
            bool linkFree = true;
            for (const fs::path& part : fs::path(folder)) {
                at /= part;
                std::error_code error;
                linkFree = linkFree && fs::is_directory(fs::symlink_status(at, error));
            }
            if (linkFree) {
                wanted.insert(fromPath(at));
            }
        }
    }
    if (!m_watcher) {
        if (wanted.isEmpty()) {
            return;
        }
        m_watcher = new QFileSystemWatcher(this);
        // A record is written as a temporary file and then renamed: reading at
        // the first event would see the half-written state, so the refresh
        // waits until the folder has been quiet for a moment.
        m_watchSettle = new QTimer(this);
        m_watchSettle->setSingleShot(true);
        m_watchSettle->setInterval(kWatchSettle);
        connect(m_watchSettle, &QTimer::timeout, this, [this] { refreshBusiness(); });
        connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_watchSettle, qOverload<>(&QTimer::start));
    }
    const QStringList watched = m_watcher->directories();
    if (QSet<QString>(watched.begin(), watched.end()) == wanted) {
        return;
    }
    if (!watched.isEmpty()) {
        m_watcher->removePaths(watched);
    }
    if (!wanted.isEmpty()) {
        m_watcher->addPaths(QStringList(wanted.begin(), wanted.end()));
    }
}

QStringList AppModel::watchedFolders() const
{
    QStringList folders = m_watcher ? m_watcher->directories() : QStringList {};
    folders.sort();
    return folders;
}

void AppModel::createWorkspace()
{
    std::error_code error;
    const fs::path documents = m_environment.home / "Documents";
    const fs::path start = fs::is_directory(documents, error) ? documents : m_environment.home;
    const auto parent = m_questions.chooseFolder(
        texts::kNewWorkspaceTitle, texts::kNewWorkspacePanel, texts::kChoose, fromPath(start));
    if (!parent || parent->isEmpty()) {
        return;
    }
    // Without its resources the program has no template; opening a missing
    // one would create it empty, so a missing folder counts as none.
    if (!m_payload || !fs::is_directory(*m_payload / "workspace-template", error)) {
        return;
    }
    try {
        const fs::path root = WorkspaceSetup::create(toPath(*parent), *m_payload / "workspace-template");
        setWorkspace(root);
        setMessage(texts::kWorkspaceReady);
    } catch (...) {
        setMessage(errorText(std::current_exception()));
    }
}

void AppModel::chooseWorkspace()
{
    const auto folder = m_questions.chooseFolder(texts::kChooseWorkspaceTitle, texts::kChooseWorkspacePanel,
        texts::kChoose, m_workspacePath.isEmpty() ? fromPath(m_environment.home) : m_workspacePath);
    if (!folder || folder->isEmpty()) {
        return;
    }
    std::optional<CustomerWorkspace> chosen;
    try {
        chosen.emplace(toPath(*folder));
    } catch (...) {
        setMessage(errorText(std::current_exception()));
        return;
    }
    // Whether the folder holds customers is a scan of it: on the worker. A
    // folder without any is asked about once before it becomes the workspace.
    const fs::path root = chosen->store().root();
    m_workspaceQueue.post(
        [root] {
            try {
                return !BusinessStore(root).customers().empty();
            } catch (...) {
                return false;
            }
        },
        [this, chosen = std::move(*chosen)](std::exception_ptr, bool hasCustomers) mutable {
            if (!hasCustomers) {
                const int answer = m_questions.alert(
                    texts::kNoCustomersTitle, QString(), { texts::kUseAnyway, texts::kChooseAgain });
                if (answer == 1) {
                    chooseWorkspace();
                    return;
                }
                if (answer != 0) {
                    return;
                }
            }
            useChosenWorkspace(std::move(chosen));
        });
}

void AppModel::useChosenWorkspace(CustomerWorkspace chosen)
{
    try {
        const Json record = { { "path", chosen.store().root().string() } };
        if (m_local) {
            m_local->write(kWorkspaceFile, record.dump());
        }
        setWorkspaceState(std::move(chosen));
        // The notes load with the refresh, on its worker, however many there are.
        refreshBusiness();
        setMessage(texts::kWorkspaceChosen);
    } catch (...) {
        setMessage(errorText(std::current_exception()));
    }
}

void AppModel::setWorkspace(const fs::path& root)
{
    CustomerWorkspace chosen(root);
    if (m_local) {
        std::optional<Bytes> previous;
        try {
            previous = m_local->read(kWorkspaceFile, kSettingsLimit);
        } catch (...) {
        }
        if (previous) {
            m_local->preserve("workspace-history/" + uuid() + ".json", *previous);
        }
        m_local->write(kWorkspaceFile, jsonData(Json { { "path", chosen.store().root().string() } }));
    }
    setWorkspaceState(std::move(chosen));
    refreshBusiness();
}

// ---- Assistant -------------------------------------------------------------------

void AppModel::installCompatibility()
{
    if (!m_local || !m_payload) {
        throw NativeError(texts::kSkillNotReady.toStdString());
    }
    const SkillInstallation installer(*m_local, *m_payload, m_environment.home);
    try {
        installer.install(false);
        return;
    } catch (const NativeError& error) {
        if (!QString::fromStdString(error.message()).contains(texts::kCustomSkill)) {
            throw;
        }
    }
    const int answer = m_questions.alert(
        texts::kSkillBackupTitle, texts::kSkillBackupText, { texts::kSkillBackupButton, texts::kCancel });
    if (answer != 0) {
        throw NativeError(texts::kSkillCancelled.toStdString());
    }
    installer.install(true);
}

AssistantConnection AppModel::configureAssistant()
{
    if (!m_local || !m_workspace) {
        throw NativeError(texts::kConnectionNeedsWorkspace.toStdString());
    }
    const BusinessStore store(m_workspace->store().root());
    installCompatibility();
    AssistantConnection connection(*m_local, m_environment.home);
    const fs::path bridge = bundle::containing(m_environment.executable) / bundle::kBridge;
    try {
        connection.configure(store.store().root(), bridge, false);
    } catch (const NativeError& error) {
        if (!QString::fromStdString(error.message()).contains(texts::kForeignConnection)) {
            throw;
        }
        const int answer = m_questions.alert(texts::kSwitchConnectionTitle, texts::kSwitchConnectionText,
            { texts::kSwitchConnectionButton, texts::kCancel });
        if (answer != 0) {
            throw NativeError(texts::kConnectionCancelled.toStdString());
        }
        connection.configure(store.store().root(), bridge, true);
    }
    refreshBusiness();
    return connection;
}

void AppModel::connectAssistant()
{
    try {
        configureAssistant();
    } catch (...) {
        setMessage(errorText(std::current_exception()));
        return;
    }
    switch (openAssistant()) {
    case AssistantOpening::Opened:
        setMessage(texts::kConnectionReady);
        break;
    case AssistantOpening::NotOpened:
        setMessage(texts::kConnectionReadyNotOpened);
        break;
    case AssistantOpening::ConnectionCopied:
        break; // copyConnection() said what is on the clipboard
    }
}

AppModel::AssistantOpening AppModel::openAssistant()
{
    m_connectionCopiedInstead = false;
    if (const auto application = workBuddy()) {
        return openApplication(*application) ? AssistantOpening::Opened : AssistantOpening::NotOpened;
    }
    return m_connectionCopiedInstead ? AssistantOpening::ConnectionCopied : AssistantOpening::NotOpened;
}

std::optional<fs::path> AppModel::workBuddy()
{
    if (auto found = findWorkBuddy()) {
        return found;
    }
    if (m_workBuddyDeclined) {
        return std::nullopt;
    }
    // Once declined, sends and connects stop asking until the next start.
    m_workBuddyDeclined = true;
    const int answer = m_questions.alert(texts::kWorkBuddyNotFoundTitle, texts::kWorkBuddyNotFoundText,
        { texts::kChooseManually, texts::kCopyConnection, texts::kCancel });
    if (answer == 1) {
        copyConnection();
        m_connectionCopiedInstead = true;
        return std::nullopt;
    }
    if (answer != 0) {
        return std::nullopt;
    }
    const auto chosen = m_questions.chooseFile(texts::kChooseWorkBuddy, fromPath(m_environment.home));
    if (!chosen || chosen->isEmpty()) {
        return std::nullopt;
    }
    const fs::path location = toPath(*chosen);
    // A location that starts nothing is not remembered; the next use asks again.
    m_workBuddyDeclined = false;
    if (!startable(location)) {
        return std::nullopt;
    }
    m_workBuddyChoice = location;
    savePreferences();
    return location;
}

std::optional<fs::path> AppModel::findWorkBuddy() const
{
    // 1. A running program, from its process name.
    const fs::path processes = m_environment.processes.value_or("/proc");
    std::vector<std::pair<unsigned long, fs::path>> pids;
    for (const fs::path& entry : entries(processes)) {
        const std::string name = entry.filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            pids.emplace_back(std::strtoul(name.c_str(), nullptr, 10), entry);
        }
    }
    std::sort(pids.begin(), pids.end());
    for (const auto& [pid, folder] : pids) {
        const auto comm = readSmallFile(folder / "comm", 4096);
        if (!comm || !namesAssistant(QString::fromUtf8(*comm).trimmed())) {
            continue;
        }
        std::error_code error;
        const fs::path program = fs::read_symlink(folder / "exe", error);
        if (!error && executableFile(program)) {
            return program;
        }
    }

    // 2. Application folders: an entry named like the assistant with the
    // extension exactly "app".
    const auto applicationFolders = m_environment.applicationFolders.value_or(
        std::vector<fs::path> { "/Applications", m_environment.home / "Applications", "/opt" });
    for (const fs::path& folder : applicationFolders) {
        for (const fs::path& entry : entries(folder)) {
            if (entry.extension() == ".app" && namesAssistant(fromPath(entry.filename()))) {
                return entry;
            }
        }
    }

    // 3. The desktop's own index of installed programs: desktop entries.
    const auto desktopFolders
        = m_environment.desktopEntryFolders.value_or(defaultDesktopEntryFolders(m_environment.home));
    for (const fs::path& folder : desktopFolders) {
        for (const fs::path& entry : entries(folder)) {
            if (entry.extension() != ".desktop") {
                continue;
            }
            const auto bytes = readSmallFile(entry, kDesktopEntryLimit);
            if (!bytes) {
                continue;
            }
            const auto values = desktopEntry(*bytes);
            const auto name = values.find(QStringLiteral("Name"));
            const auto hidden = values.find(QStringLiteral("Hidden"));
            if (name != values.end() && namesAssistant(name->second)
                && (hidden == values.end() || hidden->second != QStringLiteral("true"))) {
                return entry;
            }
        }
    }

    // 4. The location the user chose before, while it still holds a program.
    if (m_workBuddyChoice && startable(*m_workBuddyChoice)) {
        return m_workBuddyChoice;
    }
    return std::nullopt;
}

bool AppModel::openApplication(const fs::path& application)
{
    std::error_code error;
    if (application.extension() == ".desktop" && fs::is_regular_file(application, error)) {
        const auto bytes = readSmallFile(application, kDesktopEntryLimit);
        if (!bytes) {
            return false;
        }
        const auto values = desktopEntry(*bytes);
        const auto exec = values.find(QStringLiteral("Exec"));
        if (exec == values.end()) {
            return false;
        }
        QStringList arguments = execArguments(exec->second);
        if (arguments.isEmpty()) {
            return false;
        }
        const QString program = arguments.takeFirst();
        return m_questions.startDetached(program, arguments);
    }
    if (fs::is_directory(application, error)) {
        const auto program = programIn(application);
        return program && m_questions.startDetached(fromPath(*program), {});
    }
    if (executableFile(application)) {
        return m_questions.startDetached(fromPath(application), {});
    }
    return false;
}

} // namespace corvantile
