#pragma once

// One country flag: the cached file when there is one, else the image from the network, else
// a neutral globe. Follows new images of its code while it is shown.

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <optional>

namespace orvel {

class FlagCacheService;

class CountryFlagImage : public QWidget {
    Q_OBJECT
public:
    // What the last paint showed.
    enum class Shown { nothing, file, network, placeholder, fallback };

    CountryFlagImage(QString code, int width, int height, qreal radius,
                     FlagCacheService *service = nullptr, QWidget *parent = nullptr);
    ~CountryFlagImage() override;

    const QString &code() const { return m_code; }
    // A different code loads anew (while shown).
    void setCode(QString code);

    std::optional<QString> fileInUse() const { return m_fileInUse; }
    qint64 reloadStamp() const { return m_reloadStamp; }
    Shown shown() const { return m_shown; }

    QSize sizeHint() const override { return m_box; }

    static constexpr QRgb kPlaceholderColor = 0xFF222026;
    static constexpr QRgb kFallbackColor = 0xFF282530;

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    enum class NetworkState { idle, loading, loaded, failed };

    void _load();
    void _takeLocalFile(bool restamp);
    void _onFlagUpdated(const QString &code);
    QCoro::Task<> _sync(QString code, quint64 generation);
    QCoro::Task<> _loadNetwork(QString code, quint64 generation);
    void _paintCover(QPainter &painter, const QImage &image);
    void _paintFallback(QPainter &painter);

    FlagCacheService *m_service;
    QString m_code;
    QSize m_box;
    qreal m_radius;
    std::optional<QString> m_fileInUse;
    qint64 m_reloadStamp = 0;
    bool m_loaded = false;
    quint64 m_generation = 0;
    NetworkState m_networkState = NetworkState::idle;
    QImage m_networkImage;
    Shown m_shown = Shown::nothing;
};

} // namespace orvel
