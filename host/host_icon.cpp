#include "host/host_icon.h"

#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace orvel::host {

QImage renderHostIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 256-unit grid and scaled to the size asked for.
    painter.scale(size / 256.0, size / 256.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x14, 0x10, 0x14));
    painter.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);
    QPen ring(QColor(0x8B, 0x5C, 0xF6), 22, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    // The ring opens at the top, where the stroke of the power symbol stands.
    painter.drawArc(QRectF(52, 60, 152, 152), 60 * 16, -300 * 16);
    painter.setPen(QPen(QColor(0xF5, 0xF0, 0xF3), 22, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(128, 48), QPointF(128, 124));
    painter.end();
    return image;
}

namespace {

// Draws each size only when the window system or the tray asks for it, once.
class HostIconEngine : public QIconEngine {
public:
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode,
               QIcon::State state) override {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override {
        const int side = std::max(1, std::min(size.width(), size.height()));
        auto found = m_drawn.constFind(side);
        if (found == m_drawn.constEnd()) {
            found = m_drawn.insert(side, QPixmap::fromImage(renderHostIcon(side)));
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
    QIconEngine *clone() const override { return new HostIconEngine(*this); }

private:
    static constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
    QHash<int, QPixmap> m_drawn;
};

} // namespace

QIcon hostIcon() {
    return QIcon(new HostIconEngine);
}

} // namespace orvel::host
