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
// A thin horizontal rule.
QWidget* divider(QWidget* parent);

} // namespace corvantile::widgets
