/*
 * Builds the rows of the work list, the reminder list and the "today" summary from ticket, note,
 * reminder and customer records, and keeps a list model in step with them. The free functions
 * decide by status which records show and turn them into WorkItem values. WorkListModel holds the
 * current rows and a set of record identifiers the assistant is working on. Its update method
 * compares a new vector with the held rows by key and reports removals, insertions, moves and
 * field changes as separate Qt signals. Keys must be unique within each vector passed to update,
 * and workItems and reminderItems make sure of this by dropping later duplicates.
 */
#include "app/model/WorkList.h"

#include <algorithm>

#include "app/model/DisplayTimes.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

const QString kMine = QStringLiteral("待我处理");
const QString kAssistant = QStringLiteral("助手处理中");
const QString kAll = QStringLiteral("全部记录");
const QString kSeparator = QStringLiteral(" · ");
const QString kReviewDay = QStringLiteral("复核日：");
const QString kUnknownDay = QStringLiteral("待确认");
const QString kPostponedFrom = QStringLiteral("（已推迟，原定 ");
const QString kWorking = QStringLiteral("助手整理中…");

// Maps a stored status code to its display label through statusLabel.
QString status(const std::string& value)
{
    return QString::fromStdString(statusLabel(value));
}

} // namespace

WorkListModel::WorkListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

int WorkListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: only the invisible root has children, so any valid parent yields zero
    // rows.
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QVariant WorkListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
        return {};
    }
    const WorkItem& item = m_items[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
    case TitleRole:
        return item.title;
    // The description joins the non-empty subtitle and status with a full-width comma, and swaps
    // in the working text the same way StatusRole does.
    case Qt::AccessibleDescriptionRole: {
        QStringList parts;
        if (!item.subtitle.isEmpty())
            parts << item.subtitle;
        if (!item.status.isEmpty())
            parts << (m_working.contains(item.id) ? kWorking : item.status);
        return parts.join(QStringLiteral("，"));
    }
    case KindRole:
        return item.kind;
    case IdRole:
        return item.id;
    case SubtitleRole:
        return item.subtitle;
    case StatusRole:
        // Membership in m_working is tested by record id, not by the kind-qualified key.
        return m_working.contains(item.id) ? kWorking : item.status;
    case WarningRole:
        return item.warning;
    default:
        return {};
    }
}

void WorkListModel::setWorking(const QSet<QString>& ids)
{
    // An equal set emits nothing. Otherwise every row is reported changed, because the rows whose
    // status text flips are not worked out.
    if (ids == m_working)
        return;
    m_working = ids;
    if (!m_items.empty())
        emit dataChanged(index(0), index(rowCount() - 1));
}

QHash<int, QByteArray> WorkListModel::roleNames() const
{
    return {
        { KindRole, "kind" },
        { IdRole, "id" },
        { TitleRole, "title" },
        { SubtitleRole, "subtitle" },
        { StatusRole, "status" },
        { WarningRole, "warning" },
    };
}

// This is a linear scan that returns the first row whose key matches. It returns -1 when there is
// no match, which includes the empty model.
int WorkListModel::row(const QString& key) const
{
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].key() == key) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void WorkListModel::update(std::vector<WorkItem> items)
{
    // Maps each new key to its index; only membership is read below, so a duplicate key simply
    // overwrites the index.
    QHash<QString, int> wanted;
    wanted.reserve(static_cast<qsizetype>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
        wanted.insert(items[i].key(), static_cast<int>(i));
    }
    // Rows whose record left, from the end, in runs.
    for (int end = rowCount() - 1; end >= 0;) {
        if (wanted.contains(m_items[static_cast<std::size_t>(end)].key())) {
            --end;
            continue;
        }
        int begin = end;
        while (begin > 0 && !wanted.contains(m_items[static_cast<std::size_t>(begin - 1)].key())) {
            --begin;
        }
        beginRemoveRows(QModelIndex(), begin, end);
        m_items.erase(m_items.begin() + begin, m_items.begin() + end + 1);
        endRemoveRows();
        // Resume just above the removed run.
        end = begin - 1;
    }
    // Now every remaining row is wanted: walk the new order, moving, inserting
    // and updating in place.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const int target = static_cast<int>(i);
        const QString key = items[i].key();
        // Same key at the same position means a change is reported only when some field differs.
        if (i < m_items.size() && m_items[i].key() == key) {
            if (!(m_items[i] == items[i])) {
                m_items[i] = std::move(items[i]);
                emit dataChanged(index(target), index(target));
            }
            continue;
        }
        int from = -1;
        // Only positions after i are searched, since earlier ones are settled.
        for (std::size_t j = i + 1; j < m_items.size(); ++j) {
            if (m_items[j].key() == key) {
                from = static_cast<int>(j);
                break;
            }
        }
        // The key is not among the remaining rows, so it is inserted at target and later rows
        // shift down.
        if (from < 0) {
            beginInsertRows(QModelIndex(), target, target);
            m_items.insert(m_items.begin() + target, std::move(items[i]));
            endInsertRows();
            continue;
        }
        // Here from > target, so the destination row is target itself. Example: A,B,C,D with
        // from=3 and target=1 becomes A,D,B,C.
        beginMoveRows(QModelIndex(), from, from, QModelIndex(), target);
        WorkItem moved = std::move(m_items[static_cast<std::size_t>(from)]);
        m_items.erase(m_items.begin() + from);
        m_items.insert(m_items.begin() + target, std::move(moved));
        endMoveRows();
        // A moved row may also carry new field values, which are reported after the move.
        if (!(m_items[i] == items[i])) {
            m_items[i] = std::move(items[i]);
            emit dataChanged(index(target), index(target));
        }
    }
}

// ---- Rules ------------------------------------------------------------------------------

const QStringList& workFilters()
{
    // The picker order is mine, assistant, all; these are the same strings passesFilter compares
    // against.
    static const QStringList list { kMine, kAssistant, kAll };
    return list;
}

QString recordText(const Json& record, std::string_view key)
{
    return QString::fromStdString(string(record, key));
}

bool needsUser(bool ticket, const std::string& status)
{
    // Tickets wait on pending or result_review, and notes wait on proposed or clarify. Any other
    // status, including empty, does not count.
    return ticket ? status == "pending" || status == "result_review" : status == "proposed" || status == "clarify";
}

bool needsUser(const Record& reminder, const QDate& today)
{
    // The reminder must be open and at least one day overdue by display::dueMark; one due today is
    // not counted.
    return !reminderDone(reminder) && display::dueMark(reminderDue(reminder), today).overdueDays > 0;
}

bool passesFilter(const QString& filter, bool ticket, const std::string& value)
{
    // Any filter other than the two named ones, including the all-records filter or an unknown
    // string, lets every record through.
    if (filter == kMine) {
        // What needs the user, and a note whose archive failed.
        return needsUser(ticket, value) || (!ticket && value == "failed");
    }
    if (filter == kAssistant) {
        return ticket ? value == "approved" || value == "processing" || value == "revision_requested"
                      : value == "saved";
    }
    return true;
}

std::vector<WorkItem> workItems(const QString& filter, const std::vector<Record>& tickets,
    const std::vector<CustomerNote>& notes, const QDateTime& now)
{
    std::vector<WorkItem> items;
    for (const Record& ticket : tickets) {
        const std::string value = string(ticket, "Status");
        if (!passesFilter(filter, true, value)) {
            continue;
        }
        // Ticket row: the subtitle is customer · question, and warning stays false.
        items.push_back(WorkItem { QStringLiteral("ticket"), recordText(ticket, "Id"), recordText(ticket, "Title"),
            recordText(ticket, "Customer") + kSeparator + recordText(ticket, "Question"), status(value) });
    }
    for (const CustomerNote& note : notes) {
        if (!passesFilter(filter, false, note.Status)) {
            continue;
        }
        // Note row: the note text is the title, and the subtitle is its update time shortened
        // relative to now.
        items.push_back(WorkItem { QStringLiteral("note"), QString::fromStdString(note.Id),
            QString::fromStdString(note.Text), display::shortTime(QString::fromStdString(note.UpdatedAt), now),
            status(note.Status) });
    }
    // Two records with one identifier (a copied file) would share a key: the
    // later one is left out rather than confusing the rows.
    QHash<QString, bool> seen;
    // remove_if visits items in order with a stateful predicate, so the first item of each key
    // survives. Tickets precede notes, but keys include the kind, so only same-kind records can
    // collide.
    items.erase(std::remove_if(items.begin(), items.end(),
                    [&seen](const WorkItem& item) {
                        const QString key = item.key();
                        if (seen.contains(key))
                            return true;
                        seen.insert(key, true);
                        return false;
                    }),
        items.end());
    return items;
}

std::vector<WorkItem> volumeItems(const QString& filter, const std::vector<Record>& customers)
{
    std::vector<WorkItem> items;
    // Volume rows reuse the proposed-note test, so they show under the mine and all filters but
    // not under the assistant filter.
    if (!passesFilter(filter, false, "proposed")) {
        return items;
    }
    for (const Record& customer : customers) {
        items.push_back(WorkItem { QStringLiteral("volumes"), recordText(customer, "Id"),
            QStringLiteral("整理客户档案：") + recordText(customer, "Name"),
            QStringLiteral("客户资料较长，较早的归档动态可按年份分卷"), QStringLiteral("待确认整理") });
    }
    return items;
}

bool reminderDone(const Record& reminder)
{
    const auto it = reminder.find("Done");
    // A missing member, a string "true" or a number all count as not done.
    return it != reminder.end() && it->is_boolean() && it->get<bool>();
}

QString reminderDue(const Record& reminder)
{
    const QString postponed = recordText(reminder, "PostponedTo");
    // A non-empty PostponedTo always wins over Due.
    return postponed.isEmpty() ? recordText(reminder, "Due") : postponed;
}

QString reviewLine(const Record& reminder)
{
    const QString due = reminderDue(reminder);
    // Example: Due D1 postponed to D2 gives the review day D2, then the postponed-from text naming
    // D1 inside full-width parentheses, then the separator and the owner.
    QString line = kReviewDay + (due.isEmpty() ? kUnknownDay : due);
    if (!recordText(reminder, "PostponedTo").isEmpty()) {
        const QString own = recordText(reminder, "Due");
        line += kPostponedFrom + (own.isEmpty() ? kUnknownDay : own) + QStringLiteral("）");
    }
    return line + kSeparator + recordText(reminder, "Owner");
}

QString reminderNote(const QString& reminderID)
{
    // With no colon the whole identifier is returned: "n1:r2" gives "n1", and "abc" gives "abc".
    return reminderID.section(QLatin1Char(':'), 0, 0);
}

QDate postponedDate(const Record& reminder, int days, const QDate& today)
{
    // Only the first ten characters are parsed, so a full ISO timestamp still yields its date.
    const QDate due = QDate::fromString(reminderDue(reminder).left(10), Qt::ISODate);
    // Example with days=7: a due date of today+3 gives today+10, while a due date of yesterday,
    // today or an unparsable one gives today+7.
    return (due.isValid() && due > today ? due : today).addDays(days);
}

std::vector<WorkItem> reminderItems(const std::vector<Record>& reminders, const QDate& today)
{
    // Pairs each row with its overdue days so the rows can be sorted without recomputing due
    // marks.
    struct Open {
        WorkItem item;
        int overdue;
    };
    std::vector<Open> open;
    QHash<QString, bool> seen;
    for (const Record& reminder : reminders) {
        if (reminderDone(reminder)) {
            continue;
        }
        const display::DueMark mark = display::dueMark(reminderDue(reminder), today);
        WorkItem item { QStringLiteral("reminder"), recordText(reminder, "Id"),
            recordText(reminder, "Customer") + kSeparator + recordText(reminder, "Title"), reviewLine(reminder), mark.text,
            mark.overdueDays > 0 };
        // A later reminder with an already seen key is skipped, as in workItems.
        if (seen.contains(item.key())) {
            continue;
        }
        seen.insert(item.key(), true);
        open.push_back(Open { std::move(item), mark.overdueDays });
    }
    // Sorts by overdue days, descending. The sort is stable, so reminders with equal counts keep
    // their input order.
    std::stable_sort(open.begin(), open.end(), [](const Open& a, const Open& b) { return a.overdue > b.overdue; });
    std::vector<WorkItem> items;
    items.reserve(open.size());
    for (auto& entry : open) {
        items.push_back(std::move(entry.item));
    }
    return items;
}

TodayItems todayItems(const std::vector<Record>& reminders, const std::vector<Record>& tickets,
    const std::vector<CustomerNote>& notes, const QDate& today)
{
    TodayItems result;
    // Takes the open, deduplicated, sorted rows and looks up each one's record again by Id to test
    // its due mark.
    for (WorkItem& item : reminderItems(reminders, today)) {
        const auto at = std::find_if(reminders.begin(), reminders.end(),
            [&](const Record& reminder) { return recordText(reminder, "Id") == item.id; });
        const display::DueMark mark = display::dueMark(reminderDue(*at), today);
        // Only reminders that are overdue or due today are kept, and the overdue count adds the
        // boolean as 0 or 1.
        if (mark.overdueDays > 0 || mark.today) {
            result.overdue += mark.overdueDays > 0;
            result.reminders.push_back(std::move(item));
        }
    }
    for (const Record& ticket : tickets) {
        // Counts every ticket and note waiting for the user, ignoring any filter; reminders are
        // not part of review.
        result.review += needsUser(true, string(ticket, "Status"));
    }
    for (const CustomerNote& note : notes) {
        result.review += needsUser(false, note.Status);
    }
    return result;
}

} // namespace corvantile
