#pragma once

#include <QColor>
#include <QString>

// The look of the main window, shared by every page: colours, spacing and the
// style rules of the button kinds. Pages take their colours from here and
// never write their own hex values.
namespace corvantile::theme {

// ---- Colours ---------------------------------------------------------------------------
inline QColor accent()
{
    return QColor::fromRgbF(0.075f, 0.45f, 0.4f, 1.0f);
}
inline QColor sidebar()
{
    return QColor::fromRgbF(0.06f, 0.18f, 0.21f);
}
inline QColor content()
{
    return QColor::fromRgbF(0.975f, 0.981f, 0.965f);
}
inline QColor surface()
{
    return QColor(Qt::white);
}
inline QColor text()
{
    return QColor(0x1d, 0x2b, 0x2d);
}
inline QColor secondaryText()
{
    return QColor(0x5f, 0x6b, 0x6d);
}
inline QColor divider()
{
    return QColor(0xdd, 0xe2, 0xdf);
}
inline QColor border()
{
    return QColor(0xcf, 0xd8, 0xd5);
}
inline QColor disabled()
{
    return QColor(0xb8, 0xc4, 0xc1);
}
inline QColor disabledText()
{
    return QColor(0x9a, 0xa5, 0xa3);
}
inline QColor error()
{
    return QColor(0xc0, 0x39, 0x2b);
}
inline QColor highlight()
{
    return QColor(0xea, 0xf4, 0xf1);
}
// The keyboard focus ring: a colour that stands out on white, on the content
// background and on the accent-coloured buttons alike.
inline QColor focus()
{
    return QColor(0xe0, 0x8a, 0x1e);
}

// ---- Spacing ---------------------------------------------------------------------------
constexpr int pageMargin = 22;
constexpr int sectionSpacing = 14;
constexpr int blockSpacing = 5;
constexpr int buttonSpacing = 10;
constexpr int radius = 8;
constexpr int focusWidth = 2;

// ---- Style rules -----------------------------------------------------------------------
// A colour with opacity, as a style sheet writes it.
inline QString rgba(QColor colour, qreal alpha)
{
    colour.setAlphaF(static_cast<float>(alpha));
    return colour.name(QColor::HexArgb);
}

// The focus ring of any control named by `selector`, drawn as its border, so
// every focusable control shows where the keyboard is.
inline QString focusRule(const QString& selector)
{
    return QStringLiteral("%1:focus { border: %2px solid %3; }").arg(selector).arg(focusWidth).arg(focus().name());
}

} // namespace corvantile::theme
