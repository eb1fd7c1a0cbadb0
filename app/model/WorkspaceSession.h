#pragma once

#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/SerialQueue.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/Records.h"
#include "core/workspace/CustomerNote.h"
#include "core/workspace/CustomerWorkspace.h"

class QFileSystemWatcher;
class QTimer;

namespace corvantile {

class AppModel;
class HistorySearch;
class WorkbenchCache;
class WorkListHistory;

// The current customer workspace and everything the workbench shows of it:
// choosing and remembering it, watching its record folders, the lists
// (notes, decision requests, reminders, volume proposals) read on this
// controller's worker, the workbench's own operations (save, tick off,
// settle), the yearly archive listing and the search.
//
// This is the one place that opens the workspace's store: screens and model
// objects take it from store().
class WorkspaceSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString workspacePath READ workspacePath NOTIFY workspacePathChanged)
    Q_PROPERTY(QString connectionStatus READ connectionStatus NOTIFY connectionStatusChanged)
    Q_PROPERTY(int attentionCount READ attentionCount NOTIFY attentionCountChanged)

public:
    explicit WorkspaceSession(AppModel& app);
    ~WorkspaceSession() override;

    AppModel& app() const { return m_app; }

    // ---- State ---------------------------------------------------------------
    const std::optional<CustomerWorkspace>& workspace() const { return m_workspace; }
    // The workspace's business store; null while there is no workspace.
    const BusinessStore* store() const { return m_store ? &*m_store : nullptr; }
    const QString& workspacePath() const { return m_workspacePath; }
    const std::vector<CustomerNote>& notes() const { return m_notes; }
    const std::vector<Record>& tickets() const { return m_tickets; }
    const std::vector<Record>& reminders() const { return m_reminders; }
    // Customers whose long files the workbench offers to split into yearly volumes.
    const std::vector<Record>& volumeProposals() const { return m_volumeProposals; }
    // The workspace folder was not there at the last refresh: nothing of it
    // is listed or offered until it is back (refresh()) or another is chosen.
    bool workspaceMissing() const { return m_workspaceMissing; }
    // "助手连接已响应", "连接待助手加载" or "未连接助手".
    const QString& connectionStatus() const { return m_connectionStatus; }
    // What waits for the user: decision requests and notes, and reminders
    // past their review date (see needsUser).
    int attentionCount() const;
    // The workspace whose interrupted archives were recovered in this run.
    const std::string& recoveredWorkspace() const { return m_recoveredWorkspace; }
    // The workbench search over the current workspace's history.
    HistorySearch& search() const { return *m_search; }
    // "更早的记录": the yearly archive of the current workspace.
    WorkListHistory& history() const { return *m_history; }
    // The record folders watched for changes, sorted.
    QStringList watchedFolders() const;

    // ---- Start ---------------------------------------------------------------
    // The remembered workspace, or the one --native-smoke-workspace names.
    // Raises when the named one is refused.
    void start();
    // Watches the workspace and points the search and the history at it.
    void startWatching();

    // ---- Choosing the workspace ------------------------------------------------
    // Panel for a parent folder, then a new workspace from the template in it.
    void createWorkspace();
    // Panel for an existing workspace; remembered in workspace.json.
    void chooseWorkspace();
    // Makes `root` current, keeping the previous workspace.json under
    // workspace-history/, and refreshes. Raises.
    void setWorkspace(const std::filesystem::path& root);

    // ---- Refresh ---------------------------------------------------------------
    // Reloads the lists and the assistant's presence. The reads run on the
    // worker, one refresh at a time; a request during a refresh is folded into
    // one more after it. `done` (optional) runs once this request's results
    // are applied.
    void refresh(std::function<void()> done = {});

    // ---- Workbench operations -----------------------------------------------------
    // Stores an update as a new note and returns its identifier; the lists
    // reload through the worker refresh. Raises only when nothing was stored.
    QString save(const QString& text);
    // Stores an update and hands it to the assistant; a failed hand-off is
    // reported after "动态已保存。" and not raised. Raises store errors.
    void sendNote(const QString& text);
    // Ticks a reminder off; a refusal goes to the status line.
    void completeReminder(const QString& id);
    // Moves a reminder's review date to `date`, or back to its own when
    // `date` is null; a refusal goes to the status line.
    void postponeReminder(const QString& id, const QDate& date);
    // Moves settled records into the workspace's yearly archive on the worker
    // (it reads every record); the summary "已整理 N 条记录到 2025 年归档" goes
    // to the status line and the lists reload. `automatic` acts only on a
    // crowded workspace, stays quiet when nothing moved, and runs at most every
    // ten minutes; a busy queue only means the next refresh tries again.
    void tidyWorkspace(bool automatic = false);

    // Refreshes started since this session was made.
    int refreshes() const { return m_refreshes; }

    // True while a worker job of this session is queued or running.
    bool working() const;

signals:
    void workspacePathChanged();
    void notesChanged();
    void ticketsChanged();
    void remindersChanged();
    void volumeProposalsChanged();
    void connectionStatusChanged();
    void attentionCountChanged();
    // A refresh ended (its lists applied, or there was no workspace).
    void refreshed();
    void workspaceMissingChanged();

private:
    struct RefreshResult;

    // chooseWorkspace() once the folder is settled on: remembers and shows it.
    void useChosenWorkspace(CustomerWorkspace chosen);
    void setWorkspaceState(std::optional<CustomerWorkspace> workspace);
    // Recovers interrupted archives once per workspace and run; false when
    // that failed (the status line says why).
    bool recoverOnce();
    // A refresh in two passes on the worker: the work list first, then the rest.
    void startRefresh();
    void readRestOfRefresh(const std::filesystem::path& root, std::shared_ptr<RefreshResult> result);
    bool current(const std::filesystem::path& root) const;
    void applyWork(RefreshResult& result);
    void applyRest(RefreshResult& result);
    void finishRefresh();
    // Each returns what is no longer needed: the replaced list, or `value`
    // when it equals the current one.
    std::vector<CustomerNote> setNotes(std::vector<CustomerNote> value);
    std::vector<Record> setTickets(std::vector<Record> value);
    std::vector<Record> setReminders(std::vector<Record> value);
    std::vector<Record> setVolumeProposals(std::vector<Record> value);
    void setConnectionStatus(const QString& value);
    // Empties the lists when the folder is gone, so nothing of it is acted on.
    void setWorkspaceMissing(bool missing);
    // Refreshes as soon as the store's record folders change, so what the
    // assistant writes appears at once.
    void watchWorkspace();
    // A watched folder changed: refresh once it is quiet, unless only the
    // assistant's presence changed in the inbox folder.
    void folderChanged(const QString& folder);

    AppModel& m_app;
    std::optional<CustomerWorkspace> m_workspace;
    std::optional<BusinessStore> m_store;
    QString m_workspacePath;
    std::vector<CustomerNote> m_notes;
    std::vector<Record> m_tickets;
    std::vector<Record> m_reminders;
    std::vector<Record> m_volumeProposals;
    QString m_connectionStatus;
    bool m_workspaceMissing = false;
    std::string m_recoveredWorkspace;
    QDate m_countedDay; // the day attentionCount() last judged the reminders on
    // The message the last failed refresh showed; a refresh that succeeds takes
    // it away again while it is still the one on screen.
    QString m_refreshError;

    SerialQueue m_queue;
    // The refresh worker's decoded files, touched only on the queue.
    std::shared_ptr<std::unique_ptr<WorkbenchCache>> m_refreshCache;
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    std::vector<std::function<void()>> m_refreshWaiters;
    std::vector<std::function<void()>> m_nextRefreshWaiters;
    bool m_tidying = false;
    std::optional<std::chrono::steady_clock::time_point> m_lastTidy;

    QFileSystemWatcher* m_watcher = nullptr;
    QTimer* m_watchSettle = nullptr;
    QString m_inboxFolder;
    QString m_inboxSignature; // its entries as last seen, presence left out
    int m_refreshes = 0;
    static constexpr int kWatchSettle = 150; // ms of quiet before a watched change refreshes

    HistorySearch* m_search = nullptr;
    bool m_searchFollows = false; // the search was pointed at the workspace
    WorkListHistory* m_history = nullptr;
};

// The names of the customers a note's proposal names, read from its
// customer folders; empty when none can be read. Any thread.
QStringList noteCustomerNames(const BusinessStore& store, const std::string& noteID);

} // namespace corvantile
