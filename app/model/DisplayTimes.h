#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTimeZone>

// How stored times and due dates read on screen. The stored values stay as
// they are; these only shape what the user sees. The clock and the time zone
// are passed in, so the rules can be checked at any moment.
namespace corvantile::display {

// A stored time stamp (ISO 8601, UTC) in `zone`, in short Chinese form:
// "12月15日 19:45", with the year ("2025年12月15日 19:45") when it is not the
// year of `now` in that zone. Anything that is not a time stamp comes back as
// stored.
QString shortTime(const QString& stamp, const QDateTime& now, const QTimeZone& zone = QTimeZone::systemTimeZone());

// Where a reminder's due date stands on `today`.
struct DueMark {
    // "已逾期 N 天", "今天到期", or empty (future, empty or malformed date).
    QString text;
    // Days past the due date; 0 unless overdue.
    int overdueDays = 0;
    bool today = false;
};
// `due` is a calendar date "yyyy-MM-dd" (a time after it is ignored).
DueMark dueMark(const QString& due, const QDate& today);

} // namespace corvantile::display
