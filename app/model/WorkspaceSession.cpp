#include "app/model/WorkspaceSession.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSet>
#include <QTimer>

#include <algorithm>

#include "app/model/AppModel.h"
#include "app/model/AssistantSetup.h"
#include "app/model/Preferences.h"
#include "app/model/HistorySearch.h"
#include "app/model/ModelTexts.h"
#include "app/model/UserQuestions.h"
#include "app/model/WorkList.h"
#include "app/model/WorkListHistory.h"
#include "app/model/WorkbenchCache.h"
#include "core/business/BusinessMessages.h"
#include "core/foundation/Digest.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/NativeError.h"
#include "core/workspace/WorkspaceSetup.h"

namespace corvantile {

namespace fs = std::filesystem;

namespace {
constexpr const char* kPresenceName = "assistant-presence.json";
}

// What one refresh read on the worker. Each list loads on its own: one
// malformed note must not freeze the decision requests and reminders.
struct WorkspaceSession::RefreshResult {
    std::optional<std::vector<CustomerNote>> notes;
    std::optional<std::vector<Record>> tickets;
    std::optional<std::vector<Record>> reminders;
    std::optional<std::vector<Record>> volumes;
    std::exception_ptr error; // the first one, the one shown
    std::vector<WorkbenchCache::Unreadable> unreadable; // note files left out of the list
    bool listed = false; // the notes folder was listed for the reminders
    std::optional<bool> responded;
    bool configured = false; // the assistant's configuration names this workspace
};

namespace {

// The refresh's reads, on the worker, in two passes: first what the work list
// shows (notes and decision requests), then what follows it (reminders, the
// customers due for a split, the assistant's presence), so the list is painted
// before the slower reads are done. What the previous refresh decoded stays
// valid for files that did not change.
template <class Result>
void load(Result& result, auto& into, auto&& read)
{
    try {
        into = read();
    } catch (...) {
        if (!result.error)
            result.error = std::current_exception();
    }
}

template <class Result>
void readWork(Result& result, const BusinessStore& store, WorkbenchCache& files)
{
    result.listed = true;
    try {
        files.list(store.store());
    } catch (...) {
        result.error = std::current_exception();
        result.listed = false;
    }
    if (result.listed) {
        load(result, result.notes, [&] { return files.notes(store.store()); });
        result.unreadable = files.unreadable();
    }
    load(result, result.tickets, [&] { return files.tickets(store); });
}

template <class Result>
void readRest(Result& result, const BusinessStore& store, WorkbenchCache& files,
    const std::optional<LocalStore>& local, const fs::path& home, const std::string& assistant)
{
    if (result.listed) {
        load(result, result.reminders, [&] { return files.actions(store, store.store()); });
    }
    load(result, result.volumes, [&] { return files.volumeProposals(store); });
    if (local) {
        const auto state = AssistantSetup::connectionState(*local, home, assistant, store);
        result.responded = state.responded;
        result.configured = state.configured;
    }
}

// One line for the status: the first note file the list had to leave out and
// why, and how many more there are.
QString unreadableLine(const std::vector<WorkbenchCache::Unreadable>& files)
{
    const auto& first = files.front();
    QString line = texts::kUnreadableRecord.arg(errorText(first.why), QDir::toNativeSeparators(fromPath(first.path)));
    if (files.size() > 1) {
        line += texts::kMoreUnreadable.arg(files.size() - 1);
    }
    return line;
}

} // namespace

WorkspaceSession::WorkspaceSession(AppModel& app)
    : QObject(&app), m_app(app), m_connectionStatus(texts::kNotConnected), m_queue(this)
{
    m_search = new HistorySearch(app.environment().resolvedDataFolder(), this);
    m_history = new WorkListHistory(this);
}

WorkspaceSession::~WorkspaceSession() = default;

// ---- State ----------------------------------------------------------------------

int WorkspaceSession::attentionCount() const
{
    int count = 0;
    for (const auto& ticket : m_tickets) {
        count += needsUser(true, string(ticket, "Status"));
    }
    for (const auto& note : m_notes) {
        count += needsUser(false, note.Status);
    }
    const QDate today = QDate::currentDate();
    for (const auto& reminder : m_reminders) {
        count += needsUser(reminder, today);
    }
    return count;
}

bool WorkspaceSession::working() const
{
    return m_queue.busy() || m_refreshing;
}

std::vector<CustomerNote> WorkspaceSession::setNotes(std::vector<CustomerNote> value)
{
    if (m_notes != value) {
        std::swap(m_notes, value);
        emit notesChanged();
        emit attentionCountChanged();
    }
    return value;
}

std::vector<Record> WorkspaceSession::setTickets(std::vector<Record> value)
{
    if (m_tickets != value) {
        std::swap(m_tickets, value);
        emit ticketsChanged();
        emit attentionCountChanged();
    }
    return value;
}

std::vector<Record> WorkspaceSession::setReminders(std::vector<Record> value)
{
    if (m_reminders != value) {
        std::swap(m_reminders, value);
        emit remindersChanged();
        emit attentionCountChanged();
    }
    return value;
}

std::vector<Record> WorkspaceSession::setVolumeProposals(std::vector<Record> value)
{
    if (m_volumeProposals != value) {
        std::swap(m_volumeProposals, value);
        emit volumeProposalsChanged();
    }
    return value;
}

void WorkspaceSession::setConnectionStatus(const QString& value)
{
    if (m_connectionStatus != value) {
        m_connectionStatus = value;
        emit connectionStatusChanged();
    }
}

void WorkspaceSession::setWorkspaceMissing(bool missing)
{
    const bool changed = m_workspaceMissing != missing;
    // Set first: whoever reacts to the lists emptying sees why.
    m_workspaceMissing = missing;
    if (missing) {
        setNotes({});
        setTickets({});
        setReminders({});
        setVolumeProposals({});
        // No bridge can serve a folder that is not there.
        setConnectionStatus(texts::kNoAssistantConnection);
    }
    if (changed) {
        emit workspaceMissingChanged();
    }
}

// ---- Start ----------------------------------------------------------------------

void WorkspaceSession::start()
{
    std::optional<fs::path> remembered;
    try {
        const Record record = jsonRecord(m_app.local()->read(kWorkspaceFile, kSettingsLimit));
        bool allStrings = true;
        for (const auto& [name, value] : record.items()) {
            allStrings = allStrings && value.is_string();
        }
        if (allStrings && record.contains("path")) {
            remembered = fs::path(record["path"].get<std::string>());
        }
    } catch (...) {
    }
    // A remembered folder that is gone, also behind a link whose target was
    // deleted, is passed over without a word. The notes come with the first
    // refresh, read on its worker: a year's worth would hold the first frame.
    std::error_code absent;
    if (remembered && !remembered->empty() && fs::exists(*remembered, absent)) {
        m_workspace.emplace(*remembered);
        m_store.emplace(m_workspace->store().root());
        m_workspacePath = fromPath(m_workspace->store().root());
    }
    if (auto smoke = m_app.environment().option(QStringLiteral("--native-smoke-workspace"))) {
        // Nothing of the remembered workspace stays on screen when the given one is refused.
        m_store.reset();
        m_workspace.reset();
        m_workspacePath.clear();
        m_workspace.emplace(toPath(*smoke));
        m_store.emplace(m_workspace->store().root());
        m_workspacePath = fromPath(m_workspace->store().root());
    }
}

void WorkspaceSession::startWatching()
{
    watchWorkspace();
    m_history->setWorkspace(store());
    connect(this, &WorkspaceSession::workspacePathChanged, this, [this] {
        m_searchFollows = true;
        m_search->setWorkspace(store());
        m_history->setWorkspace(store());
    });
}

// ---- Choosing the workspace ---------------------------------------------------------

void WorkspaceSession::setWorkspaceState(std::optional<CustomerWorkspace> workspace)
{
    // Nothing of the previous workspace may be shown, or acted on, under the
    // new path: the lists are emptied before the new ones load.
    setNotes({});
    setTickets({});
    setReminders({});
    setVolumeProposals({});
    m_store.reset();
    setWorkspaceMissing(false);
    m_workspace = std::move(workspace);
    if (m_workspace) {
        m_store.emplace(m_workspace->store().root());
    }
    const QString path = m_workspace ? fromPath(m_workspace->store().root()) : QString();
    if (m_workspacePath != path) {
        m_workspacePath = path;
        emit workspacePathChanged();
    }
    watchWorkspace();
}

void WorkspaceSession::createWorkspace()
{
    const fs::path home = m_app.environment().home;
    std::error_code error;
    const fs::path start = fs::is_directory(home / "Documents", error) ? home / "Documents" : home;
    const auto parent = m_app.questions().chooseFolder(
        texts::kNewWorkspaceTitle, texts::kNewWorkspacePanel, texts::kChoose, fromPath(start));
    if (!parent || parent->isEmpty()) {
        return;
    }
    // Without its resources the program has no template; opening a missing
    // one would create it empty, so a missing folder counts as none.
    const auto& payload = m_app.payload();
    if (!payload || !fs::is_directory(*payload / "workspace-template", error)) {
        return;
    }
    try {
        setWorkspace(WorkspaceSetup::create(toPath(*parent), *payload / "workspace-template"));
        m_app.setMessage(texts::kWorkspaceReady);
    } catch (...) {
        m_app.setMessage(errorText(std::current_exception()));
    }
}

void WorkspaceSession::chooseWorkspace()
{
    const auto folder = m_app.questions().chooseFolder(texts::kChooseWorkspaceTitle, texts::kChooseWorkspacePanel,
        texts::kChoose, m_workspacePath.isEmpty() ? fromPath(m_app.environment().home) : m_workspacePath);
    if (!folder || folder->isEmpty()) {
        return;
    }
    std::optional<CustomerWorkspace> chosen;
    try {
        chosen.emplace(toPath(*folder));
    } catch (...) {
        m_app.setMessage(errorText(std::current_exception()));
        return;
    }
    // Whether the folder holds customers is a scan of it: on the worker. A
    // folder without any is asked about once before it becomes the workspace.
    const fs::path root = chosen->store().root();
    m_queue.post(
        [root] {
            try {
                return !BusinessStore(root).customers().empty();
            } catch (...) {
                return false;
            }
        },
        [this, chosen = std::move(*chosen)](std::exception_ptr, bool hasCustomers) mutable {
            if (!hasCustomers) {
                const int answer = m_app.questions().alert(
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

void WorkspaceSession::useChosenWorkspace(CustomerWorkspace chosen)
{
    try {
        const Json record = { { "path", chosen.store().root().string() } };
        if (m_app.local()) {
            m_app.local()->write(kWorkspaceFile, record.dump());
        }
        setWorkspaceState(std::move(chosen));
        // The notes load with the refresh, on its worker, however many there are.
        refresh();
        m_app.setMessage(texts::kWorkspaceChosen);
    } catch (...) {
        m_app.setMessage(errorText(std::current_exception()));
    }
}

void WorkspaceSession::setWorkspace(const fs::path& root)
{
    CustomerWorkspace chosen(root);
    if (const LocalStore* local = m_app.local()) {
        std::optional<Bytes> previous;
        try {
            previous = local->read(kWorkspaceFile, kSettingsLimit);
        } catch (...) {
        }
        if (previous) {
            local->preserve("workspace-history/" + uuid() + ".json", *previous);
        }
        local->write(kWorkspaceFile, jsonData(Json { { "path", chosen.store().root().string() } }));
    }
    setWorkspaceState(std::move(chosen));
    refresh();
}

// ---- Watching -------------------------------------------------------------------------

namespace {

// The inbox folder's entries as they stand, but for the assistant's presence
// and files still being written: the bridge renews its presence while it
// serves, and that alone is no reason to read the lists again.
QString inboxSignature(const QString& folder)
{
    QString signature;
    const QFileInfoList entries
        = QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (name == QLatin1String(kPresenceName)
            || (name.startsWith(QLatin1String(".corvantile-")) && name.endsWith(QLatin1String(".tmp")))) {
            continue;
        }
        signature += name + QLatin1Char('\t') + QString::number(entry.lastModified().toMSecsSinceEpoch())
            + QLatin1Char('\t') + QString::number(entry.size()) + QLatin1Char('\n');
    }
    return signature;
}

} // namespace

void WorkspaceSession::watchWorkspace()
{
    QSet<QString> wanted;
    if (m_workspace) {
        const fs::path root = m_workspace->store().root();
        // The root and the folder holding it only tell when the root is
        // moved or deleted (see folderChanged): a rename shows in the parent.
        std::error_code rootError;
        if (fs::is_directory(fs::symlink_status(root, rootError))) {
            wanted.insert(fromPath(root));
            if (root.has_parent_path() && root.parent_path() != root) {
                wanted.insert(fromPath(root.parent_path()));
            }
        }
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
        connect(m_watchSettle, &QTimer::timeout, this, [this] { refresh(); });
        connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &WorkspaceSession::folderChanged);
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
    m_inboxFolder = m_workspace ? fromPath(m_workspace->store().root() / ".corvantile/customer-inbox") : QString();
    m_inboxSignature = wanted.contains(m_inboxFolder) ? inboxSignature(m_inboxFolder) : QString();
}


void WorkspaceSession::folderChanged(const QString& folder)
{
    const fs::path root = m_workspace ? m_workspace->store().root() : fs::path();
    if (m_workspace && (folder == fromPath(root) || folder == fromPath(root.parent_path()))) {
        // Customer folders come and go at the root all day; the root going
        // away is what matters here, and the page should say so at once.
        if (!QFileInfo(fromPath(root)).isDir()) {
            m_watchSettle->start();
        }
        return;
    }
    if (folder == m_inboxFolder) {
        QString signature = inboxSignature(folder);
        if (signature == m_inboxSignature) {
            return;
        }
        m_inboxSignature = std::move(signature);
    }
    m_watchSettle->start();
}

QStringList WorkspaceSession::watchedFolders() const
{
    QStringList folders = m_watcher ? m_watcher->directories() : QStringList {};
    folders.sort();
    return folders;
}

// ---- Refresh ----------------------------------------------------------------------------

void WorkspaceSession::refresh(std::function<void()> done)
{
    if (m_refreshing) {
        // Folded: every request made during a refresh is served by one more after it.
        m_refreshAgain = true;
        if (done)
            m_nextRefreshWaiters.push_back(std::move(done));
        return;
    }
    if (done)
        m_refreshWaiters.push_back(std::move(done));
    startRefresh();
}

bool WorkspaceSession::recoverOnce()
{
    // Recovery takes the inbox lock, so it stays on this thread with every other
    // changing operation; the program never contends with itself for a lock.
    if (m_recoveredWorkspace == m_store->workspace()) {
        return true;
    }
    try {
        m_store->recover();
        m_recoveredWorkspace = m_store->workspace();
        return true;
    } catch (...) {
        m_app.setMessage(errorText(std::current_exception()));
        return false;
    }
}

void WorkspaceSession::startRefresh()
{
    ++m_refreshes;
    // A workspace folder that is gone has nothing to list.
    std::error_code gone;
    const bool missing = m_store && !fs::is_directory(m_store->store().root(), gone);
    setWorkspaceMissing(missing);
    if (!m_store || missing || !recoverOnce()) {
        finishRefresh();
        return;
    }
    m_refreshing = true;
    if (!m_refreshCache)
        m_refreshCache = std::make_shared<std::unique_ptr<WorkbenchCache>>();
    auto result = std::make_shared<RefreshResult>();
    m_queue.post(
        [store = *m_store, cache = m_refreshCache, result] {
            const fs::path root = store.store().root();
            if (!*cache || (*cache)->root() != root)
                *cache = std::make_unique<WorkbenchCache>(root);
            readWork(*result, store, **cache);
        },
        [this, root = m_store->store().root(), result](std::exception_ptr) {
            if (current(root)) {
                applyWork(*result);
            }
            readRestOfRefresh(root, result);
        });
}

bool WorkspaceSession::current(const fs::path& root) const
{
    // A refresh for a workspace that is no longer current is dropped.
    return m_store && m_store->store().root() == root;
}

void WorkspaceSession::readRestOfRefresh(const fs::path& root, std::shared_ptr<RefreshResult> result)
{
    const LocalStore* local = m_app.local();
    m_queue.post(
        [store = current(root) ? std::optional<BusinessStore>(*m_store) : std::nullopt, cache = m_refreshCache,
            result, local = local ? std::optional<LocalStore>(*local) : std::nullopt, home = m_app.environment().home,
            assistant = m_app.preferences().assistant().toStdString()] {
            if (store && *cache && (*cache)->root() == store->store().root())
                readRest(*result, *store, **cache, local, home, assistant);
        },
        [this, root, result](std::exception_ptr) {
            m_refreshing = false;
            if (current(root)) {
                applyRest(*result);
            }
            // The lists replaced (or read again unchanged) are thousands of small
            // allocations: freed here they would stall the window, so the worker
            // frees them.
            m_queue.post([spent = result]() mutable { spent.reset(); }, [](std::exception_ptr) {});
            // Record folders are created on first use: watch the new ones too.
            watchWorkspace();
            finishRefresh();
            if (m_refreshAgain) {
                m_refreshAgain = false;
                m_refreshWaiters = std::move(m_nextRefreshWaiters);
                m_nextRefreshWaiters.clear();
                startRefresh();
            }
        });
}

void WorkspaceSession::applyWork(RefreshResult& result)
{
    // What is replaced goes back into the result, to be freed on the worker.
    if (result.notes)
        result.notes = setNotes(std::move(*result.notes));
    if (result.tickets)
        result.tickets = setTickets(std::move(*result.tickets));
}

void WorkspaceSession::applyRest(RefreshResult& result)
{
    if (result.reminders)
        result.reminders = setReminders(std::move(*result.reminders));
    // A reminder falls due at midnight without any file changing.
    if (m_countedDay != QDate::currentDate()) {
        m_countedDay = QDate::currentDate();
        emit remindersChanged();
        emit attentionCountChanged();
    }
    if (result.volumes)
        result.volumes = setVolumeProposals(std::move(*result.volumes));
    if (result.responded)
        setConnectionStatus(m_app.assistant().statusLabel(*result.responded ? texts::kResponded
                : result.configured                                       ? texts::kAwaitingAssistant
                                                                          : texts::kNoAssistantConnection));
    if (result.error || !result.unreadable.empty()) {
        m_refreshError = result.error ? errorText(result.error) : unreadableLine(result.unreadable);
        m_app.setMessage(m_refreshError);
    } else if (!m_refreshError.isEmpty()) {
        if (m_app.message() == m_refreshError)
            m_app.setMessage(QString());
        m_refreshError.clear();
    }
    // The search's first pass scans every customer: it starts once the lists
    // are there, not beside their first read.
    if (!m_searchFollows) {
        m_searchFollows = true;
        m_search->setWorkspace(store());
    }
    // Settles in the background once an active folder grows past its
    // threshold (on the worker, after this refresh).
    tidyWorkspace(true);
}

void WorkspaceSession::finishRefresh()
{
    auto waiters = std::move(m_refreshWaiters);
    m_refreshWaiters.clear();
    for (auto& waiter : waiters)
        waiter();
    emit refreshed();
}

// ---- Workbench operations ------------------------------------------------------------------
// Every store change runs here on the UI thread, so the program never contends
// with its own refresh for a lock.

QString WorkspaceSession::save(const QString& text)
{
    if (!m_store) {
        throw NativeError(texts::kSaveNeedsWorkspace.toStdString());
    }
    const Record note = m_store->add(text.toStdString());
    // Stored: from here on the save has succeeded. The list reloads on the
    // worker, whose own errors (another unreadable note) go to the status line
    // as for any refresh, after this message.
    m_app.setMessage(texts::kSavedLocally);
    refresh();
    return QString::fromStdString(string(note, "Id"));
}

void WorkspaceSession::sendNote(const QString& text)
{
    if (!m_store) {
        throw NativeError(texts::kSendNeedsWorkspace.toStdString());
    }
    const Record note = m_store->add(text.toStdString());
    refresh();
    try {
        m_app.assistant().handoff(QString::fromStdString(string(note, "Id")), QString());
    } catch (...) {
        // The note is saved whatever happened to the hand-off.
        m_app.setMessage(texts::kNoteSaved + errorText(std::current_exception()));
    }
}

void WorkspaceSession::completeReminder(const QString& id)
{
    if (m_store) {
        try {
            m_store->completeAction(id.toStdString(), true);
        } catch (...) {
            m_app.setMessage(errorText(std::current_exception()));
            return;
        }
    }
    refresh();
}

void WorkspaceSession::postponeReminder(const QString& id, const QDate& date)
{
    if (m_store) {
        try {
            m_store->postponeAction(id.toStdString(), date.isNull() ? std::string() : date.toString(Qt::ISODate).toStdString());
        } catch (...) {
            m_app.setMessage(errorText(std::current_exception()));
            return;
        }
    }
    refresh();
}

void WorkspaceSession::tidyWorkspace(bool automatic)
{
    if (!m_store || (automatic && m_tidying)) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (automatic && m_lastTidy && now - *m_lastTidy < std::chrono::minutes(10)) {
        return;
    }
    m_tidying = true;
    m_lastTidy = now;
    struct Tidied {
        std::string text; // empty: nothing to tell
        bool again = false;
    };
    m_queue.post(
        [store = *m_store, automatic] {
            Tidied result;
            if (automatic && !store.crowded()) {
                return result;
            }
            const auto summary = store.settle();
            result.again = !summary.complete;
            if (summary.records > 0) {
                result.text = BusinessStore::summaryText(summary);
            } else if (!automatic) {
                result.text = summary.complete ? messages::kNothingToSettle : messages::kBusy;
            }
            return result;
        },
        [this, root = m_store->store().root(), automatic](std::exception_ptr error, Tidied result) {
            m_tidying = false;
            if (!m_store || m_store->store().root() != root) {
                return;
            }
            if (result.again) {
                m_lastTidy.reset(); // the queue was busy: the next refresh tries again
            }
            if (error) {
                if (!automatic) {
                    m_app.setMessage(errorText(error));
                }
                return;
            }
            if (!result.text.empty()) {
                m_app.setMessage(QString::fromStdString(result.text));
                refresh();
            }
        });
}

// ---- Reads for the notifications -------------------------------------------------------------

QStringList noteCustomerNames(const BusinessStore& store, const std::string& noteID)
{
    const Record note = store.note(noteID);
    QStringList names;
    auto proposal = note.find("Proposal");
    if (proposal == note.end() || !proposal->is_object()) {
        return names;
    }
    std::vector<std::string> wanted;
    auto events = proposal->find("Events");
    if (events != proposal->end() && events->is_array()) {
        for (const auto& event : *events) {
            if (event.is_object()) {
                wanted.push_back(string(event, "CustomerId"));
            }
        }
    }
    if (wanted.empty()) {
        return names;
    }
    for (const auto& customer : store.customers()) {
        if (std::find(wanted.begin(), wanted.end(), string(customer, "Id")) != wanted.end()) {
            const QString name = QString::fromStdString(string(customer, "Name"));
            if (!names.contains(name)) {
                names.append(name);
            }
        }
    }
    return names;
}

} // namespace corvantile
