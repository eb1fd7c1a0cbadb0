#pragma once

#include <QAbstractListModel>
#include <QSet>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <string_view>
#include <vector>

#include "core/foundation/Records.h"
#include "core/workspace/CustomerNote.h"

namespace corvantile {

// One row of the work list or of the reminders, already in the words the
// screen shows.
struct WorkItem {
    QString kind; // "ticket", "note" or "reminder"
    QString id; // the record's identifier
    QString title;
    QString subtitle;
    QString status;
    bool warning = false; // the status needs attention (an overdue reminder)

    QString key() const { return kind + QLatin1Char(':') + id; }
    bool operator==(const WorkItem&) const = default;
};

// The rows a list view shows. A new list of items is applied by record
// identifier: rows that left are removed, new ones inserted, moved ones moved
// and changed ones reported as changed, so a view keeps its current row,
// selection and scroll position, and repaints only what changed.
class WorkListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        KindRole = Qt::UserRole + 1,
        IdRole,
        TitleRole,
        SubtitleRole,
        StatusRole,
        WarningRole,
    };

    explicit WorkListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Makes the rows equal to `items` (keys must be unique).
    void update(std::vector<WorkItem> items);

    const std::vector<WorkItem>& items() const { return m_items; }
    const WorkItem& item(int row) const { return m_items.at(static_cast<std::size_t>(row)); }
    // The row of `key` (WorkItem::key()), or -1.
    int row(const QString& key) const;

    // Records an assistant works on without a window: their rows read
    // "助手整理中…" instead of their status.
    void setWorking(const QSet<QString>& ids);

private:
    std::vector<WorkItem> m_items;
    QSet<QString> m_working;
};

// A record member as display text (empty when missing or not a string).
QString recordText(const Json& record, std::string_view key);

// Whether a decision request (`ticket`) or a note with `status` waits for
// the user: what the badge, the tray and the desktop notifications count.
bool needsUser(bool ticket, const std::string& status);
// Whether a reminder waits for the user on `today`: open and past its review
// date (the postponed one when it was postponed). The badge and the tray
// count these beside the records.
bool needsUser(const Record& reminder, const QDate& today);

// The work-list filters, in the picker's order.
const QStringList& workFilters();
// Whether a decision request (`ticket`) or a note with `status` is listed
// under `filter`.
bool passesFilter(const QString& filter, bool ticket, const std::string& status);
// The work list under `filter`: decision requests, then notes, in the model's order.
std::vector<WorkItem> workItems(const QString& filter, const std::vector<Record>& tickets,
    const std::vector<CustomerNote>& notes, const QDateTime& now);

// One row "整理客户档案：<customer>" per customer whose files are due for a
// split into yearly volumes (kind "volumes", the customer's `Id`), listed
// where archive proposals are.
std::vector<WorkItem> volumeItems(const QString& filter, const std::vector<Record>& customers);

// A reminder counts as done only when its `Done` member is the JSON true.
bool reminderDone(const Record& reminder);
// The date a reminder is reviewed on: `PostponedTo` when it was postponed,
// else its own `Due` (empty when unknown).
QString reminderDue(const Record& reminder);
// The reminder's second line: review date (or "待确认") and owner; a
// postponed one names its own date after the new one.
QString reviewLine(const Record& reminder);
// The note a reminder came from: the part of its identifier before the first ":".
QString reminderNote(const QString& reminderID);
// The date "推迟" moves a reminder to: `days` after its review date, or after
// `today` when that date has passed or is unknown.
QDate postponedDate(const Record& reminder, int days, const QDate& today);
// The open reminders: overdue ones first (longest overdue first), the rest
// in the model's order.
std::vector<WorkItem> reminderItems(const std::vector<Record>& reminders, const QDate& today);

// What "今天" shows: the open reminders due today or overdue (longest
// overdue first), and how many records wait for the user's review.
struct TodayItems {
    std::vector<WorkItem> reminders;
    int overdue = 0; // of `reminders`, those past their date
    int review = 0;
    bool empty() const { return reminders.empty() && review == 0; }
};
TodayItems todayItems(const std::vector<Record>& reminders, const std::vector<Record>& tickets,
    const std::vector<CustomerNote>& notes, const QDate& today);

} // namespace corvantile
