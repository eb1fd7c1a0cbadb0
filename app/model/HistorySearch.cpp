/*
 * Keeps a search index of the current workspace current and answers queries from it. Setting a
 * workspace resets all state and starts a full pass. File-system watcher events collect changed
 * folders, which are indexed incrementally once a settle timer expires, while a repeating timer
 * forces full passes. Only one index update runs at a time: follow refuses while one is running,
 * and the completion calls it again so that changes gathered meanwhile are taken in. Queries wait
 * for a quiet timer and carry a serial so that only the newest answer is shown, grouped by
 * customer with the newest hits first.
 */
#include "app/model/HistorySearch.h"

#include <QDir>
#include <QFileSystemWatcher>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <map>
#include <optional>

#include "app/model/OutputOpener.h"
#include "core/business/BusinessStore.h"

namespace corvantile {

// What lives on the worker: the open index of the current workspace.
struct HistorySearch::Worker {
    // Opened by the first update task and reopened whenever the workspace differs; `workspace`
    // records which workspace the index belongs to. Only posted tasks read or change it.
    std::optional<SearchIndex> index;
    std::string workspace;
};

namespace {

// What an index update hands back to the UI thread: the root and the paths to watch.
struct Reindexed {
    QString root; // the workspace's canonical path
    QStringList folders; // folders and customer files to watch
    bool full = false; // folders is the whole list, else paths to add
};

} // namespace

HistorySearch::HistorySearch(std::filesystem::path dataFolder, QObject* parent)
    : QObject(parent)
    , m_dataFolder(std::move(dataFolder))
    , m_worker(std::make_shared<Worker>())
    , m_queue(this)
{
    // m_quiet waits for typing to pause, m_settle gathers a burst of watcher events into one
    // update, and m_fullPass repeats, since it is not single-shot.
    m_quiet = new QTimer(this);
    m_quiet->setSingleShot(true);
    m_quiet->setInterval(kQuiet);
    connect(m_quiet, &QTimer::timeout, this, &HistorySearch::searchNow);
    m_settle = new QTimer(this);
    m_settle->setSingleShot(true);
    m_settle->setInterval(kSettle);
    connect(m_settle, &QTimer::timeout, this, &HistorySearch::follow);
    m_fullPass = new QTimer(this);
    m_fullPass->setInterval(kFullPass);
    connect(m_fullPass, &QTimer::timeout, this, &HistorySearch::reindex);
    m_watcher = new QFileSystemWatcher(this);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString& path) { changed(path, false); });
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, [this](const QString& path) { changed(path, true); });
}

HistorySearch::~HistorySearch() = default;

void HistorySearch::setWorkspace(const BusinessStore* store)
{
    const QString workspace = store ? QString::fromStdString(store->workspace()) : QString();
    // The same workspace, including none after none, changes nothing.
    if (workspace == m_workspace) {
        return;
    }
    m_workspace = workspace;
    // The worker tasks share a copy of the store. Raising the generation makes the result of an
    // update still running for the previous workspace be ignored.
    m_store = store ? std::make_shared<const BusinessStore>(*store) : nullptr;
    m_root.clear();
    ++m_generation;
    m_changed.clear();
    m_fullPending = false;
    m_fullPass->stop();
    watch({});
    m_groups.clear();
    m_answered.clear();
    emit resultsChanged();
    reindex();
}

void HistorySearch::changed(const QString& path, bool isFile)
{
    // A file event counts as its folder, everything before the last '/', for example
    // "/w/acme/a.md" with root "/w" becomes the key "acme", and the root itself becomes "". An
    // event outside the root, or before the root is known, asks for a full pass instead.
    const QString folder = isFile ? path.left(std::max<qsizetype>(0, path.lastIndexOf(QLatin1Char('/')))) : path;
    if (m_root.isEmpty()) {
        m_fullPending = true;
    } else if (folder == m_root) {
        m_changed.insert(QString());
    } else if (folder.startsWith(m_root + QLatin1Char('/'))) {
        m_changed.insert(folder.mid(m_root.size() + 1));
    } else {
        m_fullPending = true;
    }
    // Every event restarts the settle timer, so a burst of events leads to one update.
    m_settle->start();
}

void HistorySearch::reindex()
{
    if (m_workspace.isEmpty()) {
        return;
    }
    // If an update is already running, follow does nothing now, and that update's completion picks
    // up the flag.
    m_fullPending = true;
    follow();
}

void HistorySearch::follow()
{
    if (m_workspace.isEmpty() || m_reindexing || (!m_fullPending && m_changed.isEmpty())) {
        // A running update runs this again when it is done.
        return;
    }
    m_reindexing = true;
    const bool full = m_fullPending;
    std::vector<std::string> folders;
    if (!full) {
        for (const auto& folder : std::as_const(m_changed)) {
            folders.push_back(folder.toStdString());
        }
        std::sort(folders.begin(), folders.end());
    } else {
        // Each full pass restarts the repeating timer, so the next periodic pass is measured from
        // this one.
        m_fullPass->start();
    }
    // Pending work is cleared before posting, so events arriving during this update are gathered
    // for the next one.
    m_fullPending = false;
    m_changed.clear();
    const std::uint64_t generation = m_generation;
    m_queue.post(
        [worker = m_worker, data = m_dataFolder, store = m_store, full, folders] {
            const BusinessStore& business = *store;
            if (!worker->index || worker->workspace != business.workspace()) {
                worker->index.reset();
                worker->workspace.clear();
                worker->index.emplace(LocalStore(data), business.workspace());
                worker->workspace = business.workspace();
            }
            // The index decides whether a full pass was done; `result.full` follows its answer,
            // not the request.
            const SearchUpdate update = full ? worker->index->update(business) : worker->index->update(business, folders);
            Reindexed result;
            result.root = QString::fromStdString(business.workspace());
            result.full = update.full;
            for (const auto& folder : update.folders) {
                const QString path = QString::fromStdString(
                    folder.empty() ? business.workspace() : business.workspace() + "/" + folder);
                result.folders << path;
                // Editors that rewrite a file in place change no folder
                // entry: the customer files are watched themselves as well.
                if (!folder.starts_with(".corvantile/")) {
                    for (const auto& name : QDir(path).entryList({QStringLiteral("*.md")}, QDir::Files)) {
                        result.folders << path + QLatin1Char('/') + name;
                    }
                }
            }
            return result;
        },
        [this, generation](std::exception_ptr error, Reindexed result) {
            m_reindexing = false;
            // A result from an earlier workspace is ignored, and a full pass of the current one is
            // requested instead.
            if (generation == m_generation) {
                m_error = error ? errorText(error) : QString();
                if (!error) {
                    ++m_updates;
                    m_fullPasses += result.full;
                    m_root = result.root;
                    if (result.full) {
                        watch(result.folders);
                    } else {
                        // New files of the listed folders; deleted ones left
                        // the watcher by themselves.
                        const QStringList watched = m_watcher->directories() + m_watcher->files();
                        const QSet<QString> current(watched.begin(), watched.end());
                        QStringList added;
                        for (const auto& path : std::as_const(result.folders)) {
                            if (!current.contains(path)) {
                                added << path;
                            }
                        }
                        if (!added.isEmpty()) {
                            // If a batch is already being added, its own rescheduling takes in the
                            // new paths; only an idle watcher is started here.
                            const bool idle = m_toWatch.isEmpty();
                            m_toWatch += added;
                            if (idle) {
                                watchSome();
                            }
                        }
                    }
                }
                // What failed is taken in by the next full pass.
                emit indexUpdated();
                // What the user is looking at follows the files.
                if (!m_query.trimmed().isEmpty()) {
                    searchNow();
                }
            } else {
                m_fullPending = true;
            }
            // Starts whatever was gathered while this update ran, or does nothing if nothing was.
            follow();
        });
}

void HistorySearch::watch(const QStringList& paths)
{
    // Sets, not lists: a workspace of thousands of customer files would
    // otherwise cost a quadratic comparison on the UI thread.
    const QSet<QString> wanted(paths.begin(), paths.end());
    QStringList watched = m_watcher->directories() + m_watcher->files();
    const QSet<QString> current(watched.begin(), watched.end());
    if (const QStringList gone = (current - wanted).values(); !gone.isEmpty()) {
        m_watcher->removePaths(gone);
    }
    // The queue of paths to add is replaced, not extended, so paths queued for an earlier list
    // that are no longer wanted are never added.
    m_toWatch = (wanted - current).values();
    watchSome();
}

void HistorySearch::watchSome()
{
    // Each path costs the UI thread a look at the file and a kernel call: a
    // large workspace's thousands are added a share per turn of the event
    // loop, so the window stays responsive.
    if (m_toWatch.isEmpty()) {
        return;
    }
    // At most kWatchShare paths are added per turn; a zero-delay timer continues with the rest on
    // the next turn of the event loop.
    const qsizetype count = std::min<qsizetype>(kWatchShare, m_toWatch.size());
    m_watcher->addPaths(m_toWatch.mid(0, count));
    m_toWatch.remove(0, count);
    if (!m_toWatch.isEmpty()) {
        QTimer::singleShot(0, this, &HistorySearch::watchSome);
    }
}

void HistorySearch::setQuery(const QString& query)
{
    if (query == m_query) {
        return;
    }
    m_query = query;
    // A blank query clears the results at once instead of waiting for the quiet timer.
    if (query.trimmed().isEmpty()) {
        clear();
        return;
    }
    m_quiet->start();
}

void HistorySearch::clear()
{
    m_quiet->stop();
    m_query.clear();
    // Raising the serial makes an answer still on its way be dropped.
    ++m_serial;
    // resultsChanged is sent only when there were results to remove.
    if (!m_groups.empty() || !m_answered.isEmpty()) {
        m_groups.clear();
        m_answered.clear();
        emit resultsChanged();
    }
}

void HistorySearch::searchNow()
{
    m_quiet->stop();
    const QString query = m_query.trimmed();
    if (query.isEmpty()) {
        clear();
        return;
    }
    const std::uint64_t serial = ++m_serial;
    ++m_pendingQueries;
    m_queue.post(
        [worker = m_worker, text = query.toStdString()] {
            // Before the first index update there is no index, and a query then finds nothing
            // rather than failing.
            if (!worker->index) {
                return std::vector<SearchHit>{};
            }
            return worker->index->search(text, kLimit);
        },
        [this, serial, query](std::exception_ptr error, std::vector<SearchHit> hits) {
            // The count goes down even for dropped answers, so working() turns false once every
            // query has come back.
            --m_pendingQueries;
            if (serial != m_serial) {
                return;
            }
            m_error = error ? errorText(error) : QString();
            m_groups = grouped(std::move(hits));
            // Records which query the shown groups answer, since m_query may already have changed.
            m_answered = query;
            emit resultsChanged();
        });
}

HistorySearch::Target HistorySearch::target(const SearchHit& hit) const
{
    Target target;
    const QString path = QString::fromStdString(hit.path);
    // `.corvantile/archive/<year>/<kind>/`: a settled record.
    const QString archive = QString::fromLatin1(BusinessStore::kArchive);
    const bool archived = path.startsWith(archive);
    // After the archive prefix, five characters are skipped as the year folder and its slash, and
    // the next segment is the kind folder, for example "notes" in "<year>/notes/…".
    const QString kindFolder = archived ? path.mid(archive.size() + 5).section(QLatin1Char('/'), 0, 0) : QString();
    // A note takes precedence over a ticket; a hit in a customer file without either opens the
    // file, and anything else leaves the target empty.
    if (!hit.noteId.empty()
        && (path.startsWith(QStringLiteral(".corvantile/customer-inbox/notes/")) || kindFolder == QLatin1String("notes"))) {
        target.kind = QStringLiteral("note");
        target.id = QString::fromStdString(hit.noteId);
    } else if (!hit.ticketId.empty()
        && (path.startsWith(QStringLiteral(".corvantile/decisions/tickets/")) || kindFolder == QLatin1String("tickets"))) {
        target.kind = QStringLiteral("ticket");
        target.id = QString::fromStdString(hit.ticketId);
    } else if (hit.inCustomerFile() && !m_root.isEmpty()) {
        const std::filesystem::path file = std::filesystem::path(m_root.toStdString()) / hit.path;
        const std::filesystem::path opened = OutputOpener::target(file);
        target.file = QString::fromStdString(opened.string());
        // The line is set only when the file itself is opened, not when OutputOpener::target chose
        // another path.
        if (opened == file && hit.line > 0) {
            target.line = static_cast<int>(hit.line);
        }
    }
    return target;
}

bool HistorySearch::working() const
{
    // True while any step of indexing, watching or searching is pending, so callers can wait until
    // everything is still.
    return m_reindexing || m_fullPending || !m_changed.isEmpty() || !m_toWatch.isEmpty() || m_pendingQueries > 0
        || m_quiet->isActive() || m_settle->isActive() || m_queue.busy();
}

std::vector<HistorySearch::Group> HistorySearch::grouped(std::vector<SearchHit> hits)
{
    // Dates are compared as text, newest first, and hits with the same date keep the index's
    // order; groups therefore appear in the order of each customer's newest hit.
    std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) { return a.date > b.date; });
    std::vector<Group> groups;
    std::map<std::string, std::size_t> at; // customer -> group
    for (auto& hit : hits) {
        // Hits without a customer id are grouped by customer name. A group takes its label from
        // its first hit, which is also its newest.
        const std::string key = hit.customerId.empty() ? hit.customer : hit.customerId;
        auto found = at.find(key);
        if (found == at.end()) {
            found = at.emplace(key, groups.size()).first;
            groups.push_back(Group{QString::fromStdString(hit.customer), {}});
        }
        groups[found->second].hits.push_back(std::move(hit));
    }
    return groups;
}

} // namespace corvantile
