#pragma once

#include <QColor>

// Colours of the main window, shared by every page.
namespace corvantile::theme {

inline QColor sidebar() { return QColor::fromRgbF(0.06f, 0.18f, 0.21f); }
inline QColor content() { return QColor::fromRgbF(0.975f, 0.981f, 0.965f); }
inline QColor secondaryText() { return QColor(0x5f, 0x6b, 0x6d); }
inline QColor divider() { return QColor(0xdd, 0xe2, 0xdf); }

} // namespace corvantile::theme
