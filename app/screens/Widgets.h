#pragma once

#include <QLabel>
#include <QString>

// Small building blocks shared by the pages.
namespace corvantile::widgets {

// A page title.
QLabel* title(const QString& text, QWidget* parent);
// Small text in the secondary colour.
QLabel* secondary(const QString& text, QWidget* parent);
// Style sheets of the accent-coloured main button and of a plain white one.
QString primaryStyle();
QString plainStyle();
// A flat menu button's style: room on the right for its arrow, so the arrow
// never touches the label.
QString menuButtonStyle();
// A thin horizontal rule.
QWidget* divider(QWidget* parent);

} // namespace corvantile::widgets
