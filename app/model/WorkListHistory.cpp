/*
 * Reads a workspace's yearly archive and turns it into a collapsible history list. readArchive
 * runs on a worker and lists year folders newest first, counting record files in each year's notes
 * and tickets folders. Only for opened years does it read records through the store, caching each
 * one by relative path until its modification time, inode or size changes. historyItems flattens
 * the result into year rows, record rows and "more" rows. WorkListHistory drives all this from
 * toggle, more and setWorkspace, and its refresh runs at most one load on the SerialQueue, folding
 * requests made during a load into one more afterwards.
 */
#include "app/model/WorkListHistory.h"

#include <algorithm>
#include <set>

#include "app/model/DisplayTimes.h"
#include "app/model/SerialQueue.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

const QString kYearRow = QStringLiteral("year");
const QString kMoreRow = QStringLiteral("more");
const QString kNote = QStringLiteral("note");
const QString kTicket = QStringLiteral("ticket");
const QString kSeparator = QStringLiteral(" · ");

bool isYear(const std::string& name)
{
    // A name qualifies only if it is exactly four ASCII digits; five digits or any letter fail.
    return name.size() == 4 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The identifier of a record file's name, empty for anything else.
std::string recordName(const FileEntry& entry)
{
    const std::string& name = entry.name;
    // Requires a regular file ending in ".json" with at least one character before it. "x.json"
    // yields "x", which must still pass isRecordID.
    if (entry.type != FileType::regular || name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) {
        return {};
    }
    std::string id = name.substr(0, name.size() - 5);
    return isRecordID(id) ? id : std::string();
}

struct Listed {
    bool ticket = false;
    std::string id;
    std::string relative;
    FileEntry entry;
};

// The record files of one kind in one year; with attributes only for an opened year.
std::vector<Listed> listed(const BusinessStore& store, const std::string& folder, bool ticket, bool attributes)
{
    std::vector<Listed> out;
    // A failed listing yields no entries, so that kind counts zero for the year.
    const auto entries = store.store().list(folder, attributes);
    if (!entries) {
        return out;
    }
    for (const auto& entry : *entries) {
        // Without attributes the type is still known from the listing.
        std::string id = recordName(entry);
        if (!id.empty()) {
            out.push_back({ ticket, std::move(id), folder + "/" + entry.name, entry });
        }
    }
    return out;
}

// One archived record as a row, with the time of its last change. The
// subtitle of a note is its stored stamp, made readable when it is shown.
ArchiveCache::Known readRecord(const BusinessStore& store, const Listed& file)
{
    // The file's modification time, inode and size at listing time form its identity for the cache
    // check in readArchive.
    ArchiveCache::Known known { file.entry.modifiedNanos, file.entry.inode, file.entry.size, {}, {} };
    const QString id = QString::fromStdString(file.id);
    try {
        if (file.ticket) {
            const Record ticket = store.ticket(file.id);
            known.updatedAt = string(ticket, "UpdatedAt");
            known.item = WorkItem { kTicket, id, recordText(ticket, "Title"),
                recordText(ticket, "Customer") + kSeparator + recordText(ticket, "Question"),
                QString::fromStdString(statusLabel(string(ticket, "Status"))) };
        } else {
            const Record note = store.note(file.id);
            known.updatedAt = string(note, "UpdatedAt");
            known.item = WorkItem { kNote, id, recordText(note, "Text"), recordText(note, "UpdatedAt"),
                QString::fromStdString(statusLabel(string(note, "Status"))) };
        }
    } catch (...) {
        // Listed all the same (last): opening it shows the store's words.
        known.item = WorkItem { file.ticket ? kTicket : kNote, id, id, errorText(std::current_exception()), QString() };
    }
    return known;
}

} // namespace

std::vector<ArchiveYear> readArchive(
    const BusinessStore& store, const std::map<QString, int>& wanted, const QDateTime& now, ArchiveCache* cache)
{
    // Without a caller's cache, a local one is used and then discarded, so every opened year is
    // read in full.
    ArchiveCache own;
    if (!cache) {
        cache = &own;
    }
    // A different workspace root discards every entry, since relative paths from two workspaces
    // would collide.
    if (cache->root != store.workspace()) {
        cache->root = store.workspace();
        cache->known.clear();
    }
    std::string archive = BusinessStore::kArchive;
    // Drops the last character of kArchive; the year names are then appended after an explicit
    // "/".
    archive.pop_back();
    std::vector<ArchiveYear> years;
    const auto entries = store.store().list(archive);
    if (!entries) {
        // An unlistable archive clears the cache and yields no years.
        cache->known.clear();
        return years;
    }
    std::vector<std::string> names;
    for (const auto& entry : *entries) {
        if (entry.type == FileType::directory && isYear(entry.name)) {
            names.push_back(entry.name);
        }
    }
    // Sorting four-digit names in reverse puts the newest year first.
    std::sort(names.rbegin(), names.rend());
    std::set<std::string> seen; // cached files still there
    for (const auto& name : names) {
        ArchiveYear year;
        year.year = QString::fromStdString(name);
        const auto open = wanted.find(year.year);
        const bool opened = open != wanted.end();
        const std::string folder = archive + "/" + name + "/";
        std::vector<Listed> files = listed(store, folder + "notes", false, opened);
        year.notes = static_cast<int>(files.size());
        std::vector<Listed> tickets = listed(store, folder + "tickets", true, opened);
        year.tickets = static_cast<int>(tickets.size());
        // A year without record files is left out even when opened; the UI-side callback then
        // closes it.
        if (year.notes + year.tickets == 0) {
            continue;
        }
        if (opened) {
            files.insert(files.end(), tickets.begin(), tickets.end());
            // A year is read whole once, so its order is the records' own
            // (a copied or synced workspace loses the files' times); later
            // loads read only files whose identity changed.
            std::vector<const ArchiveCache::Known*> known;
            known.reserve(files.size());
            for (const Listed& file : files) {
                auto it = cache->known.find(file.relative);
                // The file is re-read when it has no entry or when its modification time, inode or
                // size differ; otherwise the cached row is reused.
                if (it == cache->known.end() || it->second.modified != file.entry.modifiedNanos
                    || it->second.inode != file.entry.inode || it->second.size != file.entry.size) {
                    it = cache->known.insert_or_assign(file.relative, readRecord(store, file)).first;
                }
                // Only files of opened years are marked, so closing a year drops its entries at
                // the end.
                seen.insert(file.relative);
                known.push_back(&it->second);
            }
            // Clamps the wanted number to the files present. Example: 100 wanted with 73 files
            // gives 73.
            const auto count = static_cast<std::size_t>(std::clamp(open->second, 0, static_cast<int>(known.size())));
            // Only the first count entries are ordered: UpdatedAt descending, compared as text,
            // with the identifier descending breaking ties.
            std::partial_sort(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(count), known.end(),
                [](const ArchiveCache::Known* a, const ArchiveCache::Known* b) {
                    if (a->updatedAt != b->updatedAt)
                        return a->updatedAt > b->updatedAt;
                    return a->item.id > b->item.id;
                });
            for (std::size_t i = 0; i < count; ++i) {
                WorkItem item = known[i]->item;
                // The copy gets the shortened time, so the cache keeps the raw stamp and can
                // shorten it again against a later now.
                if (item.kind == kNote && !known[i]->updatedAt.empty()) {
                    item.subtitle = display::shortTime(item.subtitle, now);
                }
                year.records.push_back(std::move(item));
            }
        }
        years.push_back(std::move(year));
    }
    // Years closed or gone are forgotten.
    std::erase_if(cache->known, [&](const auto& entry) { return !seen.count(entry.first); });
    return years;
}

std::vector<WorkItem> historyItems(const std::vector<ArchiveYear>& years, const std::map<QString, int>& wanted)
{
    std::vector<WorkItem> items;
    std::set<QString> seen;
    for (const auto& year : years) {
        QStringList counts;
        if (year.notes > 0)
            counts << QStringLiteral("动态 %1 条").arg(year.notes);
        if (year.tickets > 0)
            counts << QStringLiteral("工单 %1 条").arg(year.tickets);
        // The year row's identifier is the year. Its title appends the year suffix, and its
        // subtitle joins the non-zero counts.
        items.push_back(WorkItem { kYearRow, year.year, year.year + QStringLiteral(" 年"), counts.join(kSeparator),
            QString() });
        // A closed year contributes only its header row.
        if (!wanted.count(year.year)) {
            continue;
        }
        for (const auto& record : year.records) {
            // A record copied into two years would share a key: listed once.
            if (seen.insert(record.key()).second) {
                items.push_back(record);
            }
        }
        // Example: 120 files with 50 rows read gives a "more" row reporting 70. A skipped
        // duplicate still counts as shown.
        const int left = year.notes + year.tickets - static_cast<int>(year.records.size());
        if (left > 0) {
            items.push_back(WorkItem { kMoreRow, year.year, QStringLiteral("显示更多"),
                QStringLiteral("%1 年还有 %2 条").arg(year.year).arg(left), QString() });
        }
    }
    return items;
}

WorkListHistory::WorkListHistory(QObject* parent)
    : WorkListModel(parent)
    , m_cache(std::make_shared<ArchiveCache>())
    , m_queue(std::make_unique<SerialQueue>(this))
{
}

WorkListHistory::~WorkListHistory() = default;

QVariant WorkListHistory::data(const QModelIndex& index, int role) const
{
    if (role == ExpandedRole) {
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        const WorkItem& row = item(index.row());
        // Only year rows that appear in m_open report true.
        return row.kind == kYearRow && expanded(row.id);
    }
    return WorkListModel::data(index, role);
}

void WorkListHistory::setWorkspace(const BusinessStore* store)
{
    // The same root changes nothing; a null store becomes the empty root.
    const QString root = store ? QString::fromStdString(store->workspace()) : QString();
    if (root == m_root) {
        return;
    }
    m_root = root;
    // The copy is shared with queued loads, so the worker never touches the caller's store.
    m_store = store ? std::make_shared<const BusinessStore>(*store) : nullptr;
    m_open.clear();
    m_error.clear();
    // Results of a load already running for the previous workspace are dropped on arrival.
    ++m_generation;
    // Old rows disappear at once rather than after the new load.
    update({});
    refresh();
}

void WorkListHistory::refresh()
{
    if (m_root.isEmpty()) {
        return;
    }
    if (m_loading) {
        // Any number of requests made during a load collapse into a single follow-up load.
        m_again = true;
        return;
    }
    load();
}

void WorkListHistory::toggle(const QString& year)
{
    // erase returns 0 when the year was closed, and the year is then opened with one page.
    if (m_open.erase(year) == 0) {
        m_open.emplace(year, kPage);
    }
    // The arrow turns at once; the rows follow the load.
    const int at = row(kYearRow + QLatin1Char(':') + year);
    if (at >= 0) {
        emit dataChanged(index(at), index(at), { ExpandedRole });
    }
    refresh();
}

void WorkListHistory::more(const QString& year)
{
    auto open = m_open.find(year);
    // Has no effect on a closed year. Otherwise each call grows the wanted count by kPage, for
    // example 50 to 100.
    if (open == m_open.end()) {
        return;
    }
    open->second += kPage;
    refresh();
}

bool WorkListHistory::working() const
{
    return m_loading || m_again;
}

void WorkListHistory::load()
{
    m_loading = true;
    m_again = false;
    // Snapshots the generation so the reply can tell whether the workspace changed meanwhile.
    const std::uint64_t generation = m_generation;
    m_queue->post(
        [store = m_store, wanted = m_open, now = QDateTime::currentDateTimeUtc(), cache = m_cache] {
            return readArchive(*store, wanted, now, cache.get());
        },
        [this, generation, wanted = m_open](std::exception_ptr error, std::vector<ArchiveYear> years) {
            m_loading = false;
            if (generation == m_generation) {
                if (error) {
                    // On failure the error is kept and the previous rows stay as they are.
                    m_error = errorText(error);
                } else {
                    m_error.clear();
                    // A year that is gone (its records came back) is no longer open.
                    for (auto it = m_open.begin(); it != m_open.end();) {
                        // Open years missing from the result are closed, so the next toggle opens
                        // them fresh.
                        const bool listed = std::any_of(
                            years.begin(), years.end(), [&](const ArchiveYear& y) { return y.year == it->first; });
                        it = listed ? std::next(it) : m_open.erase(it);
                    }
                    // Rows as asked for by this load: a year opened meanwhile
                    // gets its rows from the next one.
                    update(historyItems(years, wanted));
                    // Turned arrows of years whose rows did not change.
                    if (rowCount() > 0)
                        emit dataChanged(index(0), index(rowCount() - 1), { ExpandedRole });
                }
            }
            // A request made during this load starts another one, even after a stale reply,
            // provided a workspace remains. loaded is emitted only when no further load follows.
            if (m_again && !m_root.isEmpty()) {
                load();
                return;
            }
            emit loaded();
        });
}

} // namespace corvantile
