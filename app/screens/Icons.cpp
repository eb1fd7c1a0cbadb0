/*
 * Draws the program's icons with QPainter on transparent pixmaps, giving every shape in a 100 by
 * 100 coordinate space that canvas() scales to the requested pixel size. application() paints a
 * gradient rounded square with three stacked diamonds, and symbolPixmap() outlines one Symbol with
 * a round 8-unit pen. applicationIcon() and symbol() gather several sizes into one QIcon, from
 * which Qt picks the pixmap closest to the size asked for.
 */
#include "app/screens/Icons.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace corvantile::icons {

namespace {

// Paints on a 100 by 100 canvas scaled to the pixmap.
QPixmap canvas(int size, const std::function<void(QPainter&)>& paint)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // For example size 32 gives a factor of 0.32, so an 8-unit stroke comes out about 2.6 pixels
    // wide.
    painter.scale(size / 100.0, size / 100.0);
    paint(painter);
    return pixmap;
}

QPainterPath rounded(const QRectF& rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// One isometric layer of the application mark, centred at y.
QPainterPath layer(qreal y)
{
    QPainterPath path;
    // The diamond spans x 24 to 76 and y from 13 above to 13 below its centre.
    path.moveTo(50, y - 13);
    path.lineTo(76, y);
    path.lineTo(50, y + 13);
    path.lineTo(24, y);
    path.closeSubpath();
    return path;
}

} // namespace

QPixmap application(int size)
{
    return canvas(size, [](QPainter& p) {
        QLinearGradient fill(0, 0, 100, 100);
        fill.setColorAt(0, QColor::fromRgbF(0.11f, 0.56f, 0.50f));
        fill.setColorAt(1, QColor::fromRgbF(0.06f, 0.18f, 0.21f));
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawPath(rounded(QRectF(4, 4, 92, 92), 22));
        const QColor white(255, 255, 255);
        // Alpha 90 and 160 out of 255 let the gradient show through the lower layers.
        p.setBrush(QColor(255, 255, 255, 90));
        // Drawn bottom up with centres 14 apart and half-height 13, so each upper layer covers
        // part of the one below it.
        p.drawPath(layer(66));
        p.setBrush(QColor(255, 255, 255, 160));
        p.drawPath(layer(52));
        p.setBrush(white);
        p.drawPath(layer(38));
    });
}

QIcon applicationIcon()
{
    QIcon icon;
    for (int size : { 16, 24, 32, 48, 64, 128, 256 }) {
        icon.addPixmap(application(size));
    }
    return icon;
}

QPixmap symbolPixmap(Symbol which, const QColor& colour, int size)
{
    return canvas(size, [&](QPainter& p) {
        // The width is in canvas units, so strokes scale with the pixmap size.
        QPen pen(colour, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        switch (which) {
        case Symbol::workbench:
            p.drawRoundedRect(QRectF(12, 14, 76, 30), 7, 7);
            p.drawRoundedRect(QRectF(12, 56, 32, 30), 7, 7);
            p.drawRoundedRect(QRectF(56, 56, 32, 30), 7, 7);
            break;
        case Symbol::products:
            for (qreal x : { 12.0, 56.0 })
                for (qreal y : { 12.0, 56.0 })
                    p.drawRoundedRect(QRectF(x, y, 32, 32), 7, 7);
            break;
        case Symbol::account:
            p.drawEllipse(QPointF(50, 50), 42, 42);
            p.drawEllipse(QPointF(50, 40), 14, 14);
            // Angles are in sixteenths of a degree: the arc starts at 30° and spans 120°, the
            // upper part of the ellipse, forming the shoulders.
            p.drawArc(QRectF(24, 62, 52, 40), 30 * 16, 120 * 16);
            break;
        case Symbol::people:
            // This symbol is filled rather than outlined.
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            p.drawEllipse(QPointF(50, 30), 13, 13);
            p.drawPath(rounded(QRectF(30, 48, 40, 40), 14));
            // The two side figures are drawn 25 percent lighter than the middle one.
            p.setBrush(colour.lighter(125));
            p.drawEllipse(QPointF(20, 40), 10, 10);
            p.drawEllipse(QPointF(80, 40), 10, 10);
            p.drawPath(rounded(QRectF(5, 55, 26, 30), 10));
            p.drawPath(rounded(QRectF(69, 55, 26, 30), 10));
            break;
        // Braces give the local path its own scope inside the case.
        case Symbol::document: {
            QPainterPath page;
            page.moveTo(62, 8);
            page.lineTo(22, 8);
            page.lineTo(22, 92);
            // The outline stops at x 52 and y 46, leaving room for the magnifier drawn at the
            // lower right.
            page.lineTo(52, 92);
            p.drawPath(page);
            p.drawLine(QPointF(62, 8), QPointF(80, 26));
            p.drawLine(QPointF(80, 26), QPointF(80, 46));
            p.drawLine(QPointF(34, 30), QPointF(58, 30));
            p.drawLine(QPointF(34, 46), QPointF(52, 46));
            p.drawEllipse(QPointF(70, 66), 13, 13);
            p.drawLine(QPointF(79, 76), QPointF(92, 90));
            break;
        }
        case Symbol::checklist:
            for (qreal y : { 22.0, 50.0, 78.0 }) {
                p.drawLine(QPointF(10, y), QPointF(17, y + 7));
                p.drawLine(QPointF(17, y + 7), QPointF(28, y - 6));
                p.drawLine(QPointF(42, y), QPointF(90, y));
            }
            break;
        case Symbol::bubble: {
            QPainterPath bubble = rounded(QRectF(8, 12, 84, 60), 18);
            QPainterPath tail;
            tail.moveTo(26, 68);
            tail.lineTo(20, 90);
            tail.lineTo(46, 70);
            // Uniting the paths means the stroke follows one outer contour instead of crossing
            // where the tail meets the bubble.
            p.drawPath(bubble.united(tail));
            break;
        }
        case Symbol::chevron:
            p.drawLine(QPointF(36, 18), QPointF(66, 50));
            p.drawLine(QPointF(66, 50), QPointF(36, 82));
            break;
        }
    });
}

QIcon symbol(Symbol which, const QColor& colour)
{
    QIcon icon;
    for (int size : { 16, 24, 32, 48, 64 }) {
        icon.addPixmap(symbolPixmap(which, colour, size));
    }
    return icon;
}

} // namespace corvantile::icons
