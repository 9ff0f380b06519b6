/*
 * Draws one country flag in a fixed, rounded box. The first show starts the loading: the local
 * file is taken at once and a detached coroutine syncs it with the flag service. Painting then
 * picks the source, and it is the paint that starts the network image when no file exists. Results
 * that arrive late are matched against a generation counter, which each load raises, so an answer
 * for an earlier code is dropped.
 */
#include "client/screens/country_flag_image.h"

#include "client/core/async.h"
#include "client/locations/flag_cache_service.h"

#include <QDateTime>
#include <QFile>
#include <QPainter>
#include <QPainterPath>

namespace orvel {

CountryFlagImage::CountryFlagImage(QString code, int width, int height, qreal radius,
                                   FlagCacheService *service, QWidget *parent)
    : QWidget(parent), m_service(service ? service : &FlagCacheService::instance()),
      m_code(std::move(code)), m_box(width, height), m_radius(radius) {
    setFixedSize(m_box);
    setAttribute(Qt::WA_TranslucentBackground);
    // A picture beside the country's name: screen readers skip it.
    setProperty("orvelDecoration", true);
    connect(m_service, &FlagCacheService::flagUpdated, this, &CountryFlagImage::_onFlagUpdated);
}

CountryFlagImage::~CountryFlagImage() = default;

void CountryFlagImage::setCode(QString code) {
    if (code == m_code) {
        return;
    }
    m_code = std::move(code);
    // Before the first show only the code is stored; showEvent then loads whichever code is
    // current by that time.
    if (m_loaded) {
        _load();
    }
}

void CountryFlagImage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (!m_loaded) {
        m_loaded = true;
        _load();
    }
}

void CountryFlagImage::_load() {
    // Raised before anything else, so coroutines still waiting for the previous code find a
    // different number and leave this state alone.
    ++m_generation;
    m_fileInUse.reset();
    m_networkState = NetworkState::idle;
    m_networkImage = QImage();
    m_fileInUse = m_service->getLocalFile(m_code);
    startDetached(_sync(m_code, m_generation), "flag image sync");
    update();
}

void CountryFlagImage::_takeLocalFile(bool restamp) {
    m_fileInUse = m_service->getLocalFile(m_code);
    if (restamp) {
        // The path can stay the same while the file's content changes; the new stamp goes to
        // cachedImage with the path and tells the two requests apart.
        m_reloadStamp = QDateTime::currentMSecsSinceEpoch();
    }
    update();
}

void CountryFlagImage::_onFlagUpdated(const QString &code) {
    // New images of this code come from any revalidation, not only from this element's own.
    if (m_loaded && FlagCacheService::normalizeCode(m_code) == code) {
        _takeLocalFile(true);
    }
}

QCoro::Task<> CountryFlagImage::_sync(QString code, quint64 generation) {
    // The widget can be deleted while the coroutine is suspended. The guarded pointer turns null
    // then, so it is checked before any member is touched after the await.
    QPointer<CountryFlagImage> self(this);
    // Still there with the same code is enough: a page out of sight keeps what it found, so
    // it shows the cached file the moment it is seen again.
    const auto current = [self, generation] { return self && self->m_generation == generation; };
    // A named callback: g++ 12 destroys a closure passed inside a co_await expression twice.
    std::function<void()> onUpdated = [self, current] {
        if (current()) {
            self->_takeLocalFile(true);
        }
    };
    const std::optional<QString> file = co_await m_service->syncFlag(code, std::move(onUpdated));
    if (!current() || !file) {
        co_return;
    }
    // The callback may already have taken this file during the wait; an equal path needs no second
    // repaint.
    if (!self->m_fileInUse || *self->m_fileInUse != *file) {
        self->m_fileInUse = file;
        self->update();
    }
}

QCoro::Task<> CountryFlagImage::_loadNetwork(QString code, quint64 generation) {
    QPointer<CountryFlagImage> self(this);
    const QImage image = co_await m_service->loadNetworkImage(code);
    if (!self || self->m_generation != generation) {
        co_return;
    }
    self->m_networkImage = image;
    self->m_networkState = image.isNull() ? NetworkState::failed : NetworkState::loaded;
    self->update();
}

void CountryFlagImage::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(m_box)), m_radius, m_radius);
    painter.setClipPath(clip);

    // Checked at each paint, as the file can vanish after it was found; the network image then
    // takes over. A file that exists but does not decode leads to the globe, not to the network.
    if (m_fileInUse && QFile::exists(*m_fileInUse)) {
        const QImage image = m_service->cachedImage(*m_fileInUse, m_reloadStamp);
        if (image.isNull()) {
            _paintFallback(painter);
        } else {
            _paintCover(painter, image);
            m_shown = Shown::file;
        }
        return;
    }
    switch (m_networkState) {
    case NetworkState::idle:
        if (FlagCacheService::normalizeCode(m_code)) {
            // Set before the coroutine starts, because a task runs at once up to its first
            // suspension: an immediate result would otherwise be overwritten by "loading". It also
            // keeps later paints from starting a second request.
            m_networkState = NetworkState::loading;
            startDetached(_loadNetwork(m_code, m_generation), "flag network image");
        } else {
            m_networkState = NetworkState::failed;
            _paintFallback(painter);
            return;
        }
        [[fallthrough]];
    case NetworkState::loading:
        painter.fillRect(rect(), QColor::fromRgba(kPlaceholderColor));
        m_shown = Shown::placeholder;
        return;
    case NetworkState::loaded:
        _paintCover(painter, m_networkImage);
        m_shown = Shown::network;
        return;
    case NetworkState::failed:
        _paintFallback(painter);
        return;
    }
}

void CountryFlagImage::_paintCover(QPainter &painter, const QImage &image) {
    // Fill the box and crop what does not fit, keeping the image centred.
    const QSizeF box(m_box);
    // The larger ratio covers both sides. A 60x30 image in a 32x24 box gives max(0.53, 0.8) = 0.8,
    // so a 40x30 part is drawn, starting at x = (60 - 40) / 2 = 10. The image must not be null,
    // which the callers check first.
    const qreal scale = std::max(box.width() / image.width(), box.height() / image.height());
    const QSizeF source(box.width() / scale, box.height() / scale);
    const QRectF from(
        QPointF((image.width() - source.width()) / 2, (image.height() - source.height()) / 2),
        source);
    painter.drawImage(QRectF(QPointF(0, 0), box), image, from);
}

void CountryFlagImage::_paintFallback(QPainter &painter) {
    painter.fillRect(rect(), QColor::fromRgba(kFallbackColor));
    const qreal diameter = m_box.height() * 0.65;
    const QRectF globe(QPointF((m_box.width() - diameter) / 2, (m_box.height() - diameter) / 2),
                       QSizeF(diameter, diameter));
    QColor ink(Qt::white);
    ink.setAlphaF(0.7);
    // The stroke grows with the globe but stays at least 1 wide: a box 20 high gives a diameter of
    // 13 and a stroke of 1, a box 40 high gives 26 and about 1.86.
    QPen pen(ink, std::max<qreal>(1.0, diameter / 14));
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(globe);
    painter.drawEllipse(globe.adjusted(diameter * 0.27, 0, -diameter * 0.27, 0));
    const QPointF c = globe.center();
    painter.drawLine(QPointF(globe.left(), c.y()), QPointF(globe.right(), c.y()));
    painter.drawLine(QPointF(c.x(), globe.top()), QPointF(c.x(), globe.bottom()));
    m_shown = Shown::fallback;
}

} // namespace orvel
