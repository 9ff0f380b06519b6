/*
 * Draws the application's power-symbol icon in code and wraps it in QIcon objects, so no image
 * files are loaded. An icon engine holds one state; a pixmap request goes to its cache by side
 * length and, on a miss, to the renderer, which also bumps a counter shared by all engines. The
 * window icon is simply the disconnected variant of the tray icon.
 */
#include "host/host_icon.h"

#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace orvel::host {

namespace {
int g_drawn = 0;

QColor ringColour(TrayIconState state) {
    switch (state) {
    case TrayIconState::connecting:
        return QColor(0xF5, 0x9E, 0x0B);
    case TrayIconState::connected:
        return QColor(0x22, 0xC5, 0x5E);
    case TrayIconState::failed:
        return QColor(0xEF, 0x44, 0x44);
    case TrayIconState::disconnected:
        break;
    }
    // Disconnected leaves the switch and lands here, as would a value outside the listed states.
    return QColor(0x8B, 0x5C, 0xF6);
}
} // namespace

QImage renderHostIcon(int size, TrayIconState state) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, so the corners outside the rounded square need
    // clearing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 256-unit grid and scaled to the size asked for.
    painter.scale(size / 256.0, size / 256.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x14, 0x10, 0x14));
    painter.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);
    QPen ring(ringColour(state), 22, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    const QRectF ringBox(52, 60, 152, 152);
    if (state == TrayIconState::connecting) {
        // Three pieces with gaps: busy, even where the colour is not told apart.
        for (int start : {60, -40, -140}) {
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so
            // a negative span runs clockwise. The pieces cover 60 to -10, -40 to -110 and -140 to
            // -210 degrees, leaving two 30-degree gaps and a 90-degree one around the top.
            painter.drawArc(ringBox, start * 16, -70 * 16);
        }
    } else {
        // The ring opens at the top, where the stroke of the power symbol stands.
        painter.drawArc(ringBox, 60 * 16, -300 * 16);
    }
    painter.setPen(QPen(QColor(0xF5, 0xF0, 0xF3), 22, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(128, 48), QPointF(128, 124));
    if (state == TrayIconState::failed) {
        // A badge in the lower right corner with an exclamation mark.
        painter.setPen(QPen(QColor(0x14, 0x10, 0x14), 14));
        painter.setBrush(ringColour(state));
        // Radius 52 plus half the 14-unit pen reaches 196 + 59 = 255, just inside the 256-unit
        // grid.
        painter.drawEllipse(QPointF(196, 196), 52, 52);
        painter.setPen(QPen(QColor(0xF5, 0xF0, 0xF3), 18, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(196, 170), QPointF(196, 200));
        painter.drawPoint(QPointF(196, 224));
    }
    // Ends painting before the image is returned, since the painter itself is destroyed only after
    // that.
    painter.end();
    return image;
}

namespace {

// Draws each size only when the window system or the tray asks for it, once.
class HostIconEngine : public QIconEngine {
public:
    explicit HostIconEngine(TrayIconState state) : m_state(state) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode,
               QIcon::State state) override {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override {
        // The largest square that fits, at least one pixel: 24x32 and 24x24 share the entry for
        // 24, and an empty size gives 1. Mode and state are ignored, so a disabled icon looks the
        // same.
        const int side = std::max(1, std::min(size.width(), size.height()));
        auto found = m_drawn.constFind(side);
        if (found == m_drawn.constEnd()) {
            ++g_drawn;
            found = m_drawn.insert(side, QPixmap::fromImage(renderHostIcon(side, m_state)));
        }
        return *found;
    }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (int side : kSizes) {
            sizes.append(QSize(side, side));
        }
        return sizes;
    }
    // The copy takes the pixmaps drawn so far along, so those sizes are not rendered or counted
    // again.
    QIconEngine *clone() const override { return new HostIconEngine(*this); }

private:
    static constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
    TrayIconState m_state;
    QHash<int, QPixmap> m_drawn;
};

} // namespace

QIcon hostIcon() {
    // QIcon takes ownership of the engine.
    return QIcon(new HostIconEngine(TrayIconState::disconnected));
}

QIcon trayStateIcon(TrayIconState state) {
    return QIcon(new HostIconEngine(state));
}

int hostIconDrawCount() {
    return g_drawn;
}

} // namespace orvel::host
