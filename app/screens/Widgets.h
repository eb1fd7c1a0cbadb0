#pragma once

#include <QLabel>
#include <QPushButton>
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
// A label that shows text the store, the assistant or the user wrote: exactly
// as written (never markup), wrapping long tokens anywhere, selectable.
QLabel* storedLabel(const QString& text, QWidget* parent);
// A button label built from stored text: `&` stays a literal ampersand, never
// a keyboard mnemonic.
QString buttonText(const QString& stored);

// The three button kinds of every page.
enum class ButtonKind { Primary, Plain, Link };
// A button of `kind` with the theme's look and focus ring; `name` is its object name.
QPushButton* button(const QString& text, const QString& name, ButtonKind kind, QWidget* parent);

// A thin horizontal rule.
QWidget* divider(QWidget* parent);

} // namespace corvantile::widgets
