#include "app/screens/Widgets.h"

#include <QFrame>

#include "app/model/AppModel.h"
#include "app/screens/Theme.h"

namespace corvantile::widgets {

QLabel* title(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("pageTitle"));
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.9);
    font.setBold(true);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

QLabel* secondary(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, theme::secondaryText());
    label->setPalette(palette);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.92);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

QLabel* storedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QString buttonText(const QString& stored)
{
    QString text = stored;
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QPushButton* button(const QString& text, const QString& name, ButtonKind kind, QWidget* parent)
{
    auto* result = new QPushButton(text, parent);
    result->setObjectName(name);
    switch (kind) {
    case ButtonKind::Primary:
        result->setStyleSheet(primaryStyle());
        break;
    case ButtonKind::Plain:
        result->setStyleSheet(plainStyle());
        break;
    case ButtonKind::Link:
        result->setFlat(true);
        break;
    }
    return result;
}

QWidget* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, theme::divider());
    line->setPalette(palette);
    return line;
}

QString primaryStyle()
{
    const QColor accent = brand();
    return QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 8px;"
                          " padding: 8px 16px; font-weight: 600; }"
                          "QPushButton:hover { background: %2; }"
                          "QPushButton:disabled { background: %3; color: white; }")
        .arg(accent.name(), accent.darker(115).name(), QColor(0xb8, 0xc4, 0xc1).name());
}

QString plainStyle()
{
    return QStringLiteral("QPushButton { background: white; color: %1; border: 1px solid %2; border-radius: 8px;"
                          " padding: 8px 16px; }"
                          "QPushButton:hover { border-color: %1; }"
                          "QPushButton:disabled { color: %3; border-color: %2; }")
        .arg(brand().name(), theme::divider().name(), theme::secondaryText().name());
}

QString menuButtonStyle()
{
    return QStringLiteral("QToolButton { padding: 5px 22px 5px 8px; border: none; border-radius: 6px; }"
                          "QToolButton:hover { background: rgba(0, 0, 0, 0.05); }"
                          "QToolButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: center right;"
                          " right: 6px; }");
}

} // namespace corvantile::widgets
