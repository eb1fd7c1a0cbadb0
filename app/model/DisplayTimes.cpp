/*
 * Shapes stored times and due days for display: UTC stamps become short Chinese times in a given
 * zone, and due days become an overdue or due-today mark measured against a given day.
 */
#include "app/model/DisplayTimes.h"

namespace corvantile::display {

QString shortTime(const QString& stamp, const QDateTime& now, const QTimeZone& zone)
{
    QDateTime moment = QDateTime::fromString(stamp, Qt::ISODateWithMs);
    // A stamp without a zone would be read as local time: only UTC-anchored
    // stamps are converted, everything else is shown untouched.
    if (!moment.isValid() || moment.timeSpec() == Qt::LocalTime) {
        return stamp;
    }
    moment = moment.toTimeZone(zone);
    // Both sides are converted to the display zone before their years are compared, so a stamp
    // near the turn of the year is judged by the calendar the user sees.
    const bool thisYear = moment.date().year() == now.toTimeZone(zone).date().year();
    const QString day = thisYear ? QStringLiteral("%1月%2日").arg(moment.date().month()).arg(moment.date().day())
                                 : QStringLiteral("%1年%2月%3日")
                                       .arg(moment.date().year())
                                       .arg(moment.date().month())
                                       .arg(moment.date().day());
    return day + QLatin1Char(' ') + moment.time().toString(QStringLiteral("HH:mm"));
}

DueMark dueMark(const QString& due, const QDate& today)
{
    DueMark mark;
    const QDate date = QDate::fromString(due.left(10), Qt::ISODate);
    // Only "yyyy-MM-dd" is accepted, alone or followed by 'T' or a space; anything else gives an
    // empty mark.
    if (due.size() < 10 || !date.isValid() || (due.size() > 10 && due[10] != QLatin1Char('T') && due[10] != QLatin1Char(' '))) {
        return mark;
    }
    // daysTo counts from the due day to today, so a past due day is positive: a due day three days
    // back gives 3 and "已逾期 3 天", while a future one is negative and leaves the mark empty.
    const qint64 days = date.daysTo(today);
    if (days > 0) {
        mark.overdueDays = static_cast<int>(days);
        mark.text = QStringLiteral("已逾期 %1 天").arg(days);
    } else if (days == 0) {
        mark.today = true;
        mark.text = QStringLiteral("今天到期");
    }
    return mark;
}

} // namespace corvantile::display
