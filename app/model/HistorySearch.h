#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <vector>

#include "app/model/SerialQueue.h"
#include "core/business/SearchIndex.h"

class QFileSystemWatcher;
class QTimer;

namespace corvantile {

// The workbench's search: keeps the workspace's index current and answers the
// search field. Lives on the UI thread; the index is opened, updated and
// queried only on this object's own worker, which opens its own read-only
// store of the workspace and takes no store lock, so typing never waits for a
// scan and a scan never blocks the program.
//
// The index follows the workspace: a full pass lists every folder when the
// workspace is set and every kFullPass ms after; in between, once the watched
// folders (record folders and every folder that holds an indexed customer
// file) have been quiet for kSettle ms, only the folders the watcher named are
// listed again. A change in a folder the index does not know (a new customer,
// a new archive year) makes that update a full pass.
class BusinessStore;

class HistorySearch : public QObject {
    Q_OBJECT
public:
    static constexpr int kQuiet = 150;  // ms of quiet typing before a query runs
    static constexpr int kSettle = 150; // ms of quiet after a file change before the index follows
    static constexpr int kFullPass = 10 * 60 * 1000; // ms between full passes
    static constexpr std::size_t kLimit = 200;
    static constexpr int kWatchShare = 200; // paths added to the watcher per turn of the event loop

    // One customer's hits, newest first.
    struct Group {
        QString customer; // empty: not tied to one customer
        std::vector<SearchHit> hits;
    };

    HistorySearch(std::filesystem::path dataFolder, QObject* parent = nullptr);
    ~HistorySearch() override;

    // Follows the workspace of `store` (null: none), keeping a copy of it; the
    // index is brought up to date.
    void setWorkspace(const BusinessStore* store);
    const QString& workspace() const { return m_workspace; }

    // The text of the search field; results follow after kQuiet ms.
    void setQuery(const QString& query);
    const QString& query() const { return m_query; }
    // Runs the pending query now (what the timer would do).
    void searchNow();
    // Empties the query and the results.
    void clear();

    // Groups ordered by their newest hit.
    const std::vector<Group>& groups() const { return m_groups; }
    // The query the groups answer (they may lag behind query() while typing).
    const QString& answered() const { return m_answered; }
    // True while an update of the index or a query runs or waits, or files
    // are still being added to the watcher.
    bool working() const;
    // Updates of the index completed since the start.
    int updates() const { return m_updates; }
    // Of those, the ones that listed every folder.
    int fullPasses() const { return m_fullPasses; }
    // The last update's or query's failure, empty when none.
    const QString& error() const { return m_error; }

    // Brings the index up to date now with a full pass.
    void reindex();

    // What pressing a hit opens. A note or decision request, active or in the
    // yearly archive, opens in the review sheet (`kind` "note" or "ticket" with
    // its identifier; the sheet shows an archived one read-only); a customer
    // file opens with the desktop's default application when it is a
    // document, else its folder (`file`). The default application cannot be
    // told a line, so `line` (from 1, 0 when unknown) says on which line the
    // first match is in a file opened itself.
    struct Target {
        QString kind;
        QString id;
        QString file;
        int line = 0;
    };
    Target target(const SearchHit& hit) const;

    // Groups as the workbench shows them: customers ordered by their newest
    // hit, each customer's hits newest first.
    static std::vector<Group> grouped(std::vector<SearchHit> hits);

signals:
    void resultsChanged();
    void indexUpdated();

private:
    struct Worker;
    void watch(const QStringList& paths);
    void watchSome();
    // Notes a watched path that changed; the update follows after kSettle ms.
    void changed(const QString& path, bool isFile);
    // Runs the pending update: a full pass or the changed folders.
    void follow();

    std::filesystem::path m_dataFolder;
    QString m_workspace;
    std::shared_ptr<const BusinessStore> m_store;
    QString m_root;
    QString m_query;
    QString m_answered;
    QString m_error;
    std::vector<Group> m_groups;
    int m_updates = 0;
    int m_fullPasses = 0;
    std::uint64_t m_serial = 0;  // numbers queries; only the latest answer is kept
    std::uint64_t m_generation = 0; // numbers workspaces; late answers of an old one are dropped
    bool m_reindexing = false;
    bool m_fullPending = false;   // the next update lists every folder
    QSet<QString> m_changed;      // relative folders changed since the last update
    int m_pendingQueries = 0;
    std::shared_ptr<Worker> m_worker; // touched only on the queue
    SerialQueue m_queue;
    QTimer* m_quiet = nullptr;
    QTimer* m_settle = nullptr;
    QTimer* m_fullPass = nullptr;
    QFileSystemWatcher* m_watcher = nullptr;
    QStringList m_toWatch; // paths still to add to the watcher
};

} // namespace corvantile
