#pragma once

#include <QDir>
#include <QString>

namespace corvantile {

// A stored customer path as a person reads it: stored paths always use `\`,
// whatever the system; shown, they use the system's own separator.
inline QString shownPath(QString stored)
{
    return QDir::toNativeSeparators(stored.replace(QLatin1Char('\\'), QLatin1Char('/')));
}

} // namespace corvantile
