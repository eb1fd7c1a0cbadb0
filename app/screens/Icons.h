#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

// The program's own icons, drawn in code so they stay sharp at every size and
// need no image files at run time.
namespace corvantile::icons {

enum class Symbol {
    workbench, // three stacked cards
    products, // a two-by-two grid
    account, // a person in a circle
    people, // three people (expert products)
    document, // a document with a magnifier (skill products)
    checklist, // decision requests
    bubble, // inbox notes
    chevron, // row disclosure
};

// The application icon, a square of `size` pixels.
QPixmap application(int size);
QIcon applicationIcon();

// A symbol in one colour.
QIcon symbol(Symbol which, const QColor& colour);
QPixmap symbolPixmap(Symbol which, const QColor& colour, int size);

} // namespace corvantile::icons
