#pragma once

#include <QDateTime>
#include <QString>

#include <map>
#include <memory>
#include <vector>

#include "app/model/WorkList.h"

namespace corvantile {
class BusinessStore;
}

namespace corvantile {

class SerialQueue;
struct ArchiveCache;

// "更早的记录": the records settled into the workspace's yearly archive, below
// the active ones of "全部记录". One row per archive year, newest year first,
// collapsed and showing how many notes and decision requests it holds; an
// opened year lists them newest first, kPage at a time, followed by a row that
// shows the next kPage.
//
// An archive may hold tens of thousands of records: every read (the year
// listing, the records of an opened year) runs on this model's own worker with
// its own store, one load at a time; a request during a load is folded into
// one more after it. Only the rows of opened years are ever read. Lives on the
// UI thread.
//
// Row kinds: "year" and "more" (identifier: the year), "note" and "ticket"
// (identifier: the record's).
class WorkListHistory : public WorkListModel {
    Q_OBJECT
public:
    static constexpr int kPage = 50;
    // Data role: whether a "year" row is opened (bool).
    static constexpr int ExpandedRole = Qt::UserRole + 100;

    explicit WorkListHistory(QObject* parent = nullptr);
    ~WorkListHistory() override;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Follows a workspace (empty: none, no rows); opened years are closed.
    // Follows the workspace of `store` (null: none); keeps a copy of it.
    void setWorkspace(const BusinessStore* store);
    const QString& workspace() const { return m_root; }
    // Reads the archive again (after settling, or when the records changed).
    void refresh();
    // Opens or closes a year.
    void toggle(const QString& year);
    // Shows the next kPage records of an opened year.
    void more(const QString& year);
    bool expanded(const QString& year) const { return m_open.count(year) > 0; }
    // True while a load runs or waits.
    bool working() const;
    // The last load's failure, empty when none.
    const QString& error() const { return m_error; }

signals:
    // A load's rows have been applied.
    void loaded();

private:
    void load();

    QString m_root;
    std::shared_ptr<const BusinessStore> m_store;
    // Opened years and how many of their records are wanted.
    std::map<QString, int> m_open;
    QString m_error;
    bool m_loading = false;
    bool m_again = false;
    std::uint64_t m_generation = 0; // numbers workspaces; answers for an old one are dropped
    std::shared_ptr<ArchiveCache> m_cache; // touched only on the queue
    std::unique_ptr<SerialQueue> m_queue;
};

// One year of the archive as read by the worker.
struct ArchiveYear {
    QString year;
    int notes = 0;
    int tickets = 0;
    std::vector<WorkItem> records; // newest first, as many as were asked for
};

// What the worker keeps of the records of opened years between loads, so a
// year is read once and afterwards only its changed files.
struct ArchiveCache {
    struct Known {
        std::int64_t modified = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::string updatedAt; // the record's last change, the order of the list
        WorkItem item; // the subtitle of a note is its `UpdatedAt` as stored
    };
    std::string root;
    std::map<std::string, Known> known; // by relative path
};

// Reads the archive of the workspace at `root`: every year with its counts,
// and for the years in `wanted` their newest records by their `UpdatedAt`, at
// most the number asked for. Newest year first. Blocking: for a worker; the
// cache (optional) is touched only there.
std::vector<ArchiveYear> readArchive(const BusinessStore& store, const std::map<QString, int>& wanted,
    const QDateTime& now, ArchiveCache* cache = nullptr);

// The rows of the archive as the list shows them.
std::vector<WorkItem> historyItems(const std::vector<ArchiveYear>& years, const std::map<QString, int>& wanted);

} // namespace corvantile
