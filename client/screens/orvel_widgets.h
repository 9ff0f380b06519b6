#pragma once

// Pieces that every page uses: the themed buttons, the tappable card surface, the drop-down
// feedback frame, panel, heading and label rows, and the brand logo drawn in code.

#include "client/screens/interaction.h"
#include "client/screens/theme.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QMargins>
#include <QPixmap>
#include <QPointF>
#include <QPushButton>
#include <QSet>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace orvel {

// ---- Brand logo ------------------------------------------------------------------------------

struct OrvelLogoCircle {
    QPointF center;
    qreal radius;
};

struct OrvelLogo {
    // Where the logo sits in its design coordinates.
    static constexpr QRectF box() { return {37, 15, 187, 268}; }
    static constexpr QRgb leafColor = 0xFF446943;
    static constexpr QRgb leafHighlightColor = 0xFF6A8A4D;
    static constexpr QRgb glossColors[3] = {0xFFFF75A4, 0xFFEF3870, 0xFFB70D49};
    static constexpr qreal glossStops[3] = {0.0, 0.43, 1.0};
    // Gradient centre relative to each circle, in units of its radius, and the gradient's
    // radius as a fraction of the circle's diameter.
    static constexpr QPointF glossAlignment{-0.4, -0.48};
    static constexpr qreal glossRadius = 0.94;
};

// The body's circles in drawing order (top row first; later ones overlap earlier ones).
const std::vector<OrvelLogoCircle> &orvelLogoCircles();

// Draws the logo in design coordinates: leaves, leaf highlight, then the glossy body.
void paintLogoMark(QPainter &painter);
// The logo scaled uniformly to fit `box` and centred in it.
void paintOrvelMark(QPainter &painter, const QRectF &box);
// The faint page watermark for a page of `size`.
void paintOrvelBackdrop(QPainter &painter, const QSizeF &size);

namespace detail {
// A drawing that depends only on its size, kept as one pixmap per size and pixel ratio.
class OrvelPictureCache {
public:
    const QPixmap &get(const QSize &size, qreal dpr,
                       const std::function<void(QPainter &, const QSize &)> &draw);

private:
    QPixmap m_pixmap;
    QSize m_size;
    qreal m_dpr = 0;
};

// A monochrome icon painted in one colour, sharp at any pixel ratio.
class OrvelIconView : public QWidget {
public:
    OrvelIconView(QIcon icon, int px, QColor tint, QWidget *parent = nullptr);
    void setIcon(const QIcon &icon);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QIcon m_icon;
    int m_px;
    QColor m_tint;
};
} // namespace detail

// The brand mark: a `size` square with the logo fitted and centred. Given a box that is not
// square, the logo keeps its proportions and stays centred.
class OrvelMark : public QWidget {
    Q_OBJECT
public:
    explicit OrvelMark(int size, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_size, m_size}; }
    int markSize() const { return m_size; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_size;
    detail::OrvelPictureCache m_cache;
};

// The watermark behind the shell's pages. Transparent to the pointer and hidden from
// accessibility; drawn once per size.
class OrvelBackdrop : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kOpacity = 0.16;

    explicit OrvelBackdrop(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    detail::OrvelPictureCache m_cache;
};

// ---- Buttons ---------------------------------------------------------------------------------

enum class OrvelButtonKind { main, filled, outlined, text, icon };

// A push button in one of the theme's kinds, with the shared interaction feedback. Enter and
// Return click it as well as Space.
class OrvelButton : public QPushButton {
    Q_OBJECT
public:
    OrvelButton(OrvelButtonKind kind, const QString &text, QWidget *parent = nullptr);
    OrvelButton(OrvelButtonKind kind, const QIcon &icon, const QString &text,
                QWidget *parent = nullptr);

    OrvelButtonKind kind() const { return m_kind; }
    OrvelFeedbackAnimator *feedback() const { return m_feedback; }
    // Overrides the kind's foreground colour (a muted text button, say).
    void setForegroundColor(const QColor &color);
    void setIconPixelSize(int px);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The colours the kind paints with in the current state.
    QColor backgroundColor() const;
    QColor foregroundColor() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _setup();

    OrvelButtonKind m_kind;
    OrvelFeedbackAnimator *m_feedback = nullptr;
    QColor m_foreground;
    int m_iconPx = 20;
};

// An on/off switch: thumb in light accent when on, muted when off.
class OrvelSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit OrvelSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {52, 32}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void checkStateSet() override;
    void nextCheckState() override;

private:
    OrvelFeedbackAnimator *m_feedback;
    QVariantAnimation m_thumb;
};

// ---- Tappable surface --------------------------------------------------------------------------

// A card that can be tapped: a rounded (or round) surface around one child, with the shared
// feedback. Without a tap operation it takes no focus, ignores the pointer and keeps its idle
// border.
class OrvelTapSurface : public QWidget {
    Q_OBJECT
public:
    struct Shape {
        qreal radius = 20;
        bool circle = false;
        bool operator==(const Shape &) const = default;
    };

    explicit OrvelTapSurface(QWidget *child = nullptr, QWidget *parent = nullptr);

    QWidget *child() const { return m_child; }
    void setChild(QWidget *child);

    bool tappable() const { return bool(m_onTap); }
    // A surface that is one of several choices (a location row, an option tile) reads to a
    // screen reader as a radio button, checked when `checked` holds true; nothing makes it a
    // plain button again.
    void setChoiceState(std::optional<bool> checked);
    std::optional<bool> choiceState() const { return m_choice; }
    // Nothing (an empty function) makes the surface not tappable.
    void setOnTap(std::function<void()> onTap);

    QMargins padding() const;
    void setPadding(const QMargins &padding);
    QColor backgroundColor() const { return m_targetBackground; }
    void setBackgroundColor(const QColor &color);
    QColor idleBorderColor() const { return m_targetIdleBorder; }
    void setIdleBorderColor(const QColor &color);
    Shape shape() const { return m_targetShape; }
    void setShape(Shape shape);

    // Hovered or pressed, enabled (and tappable).
    bool active() const { return m_feedback->active(); }
    OrvelFeedbackAnimator *feedback() const { return m_feedback; }

signals:
    void tapped();
    void activeChanged(bool active);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    friend class OrvelTapSurfaceAccessible;
    void _tap();
    void _styleChanged();
    void _applyStyle(qreal t);
    QPainterPath _shapePath(const QRectF &rect, qreal radius) const;

    QWidget *m_child = nullptr;
    QBoxLayout *m_layout;
    std::function<void()> m_onTap;
    std::optional<bool> m_choice;
    OrvelFeedbackAnimator *m_feedback;
    bool m_pressInside = false;
    bool m_spaceDown = false;
    // Shape and colours animate from what was shown to the new values.
    QVariantAnimation m_styleAnimation;
    QColor m_background, m_fromBackground, m_targetBackground;
    QColor m_idleBorder, m_fromIdleBorder, m_targetIdleBorder;
    Shape m_shapeShown, m_fromShape, m_targetShape;
};

// ---- Drop-down
// ------------------------------------------------------------------------------------

// The drop-down of every page. The wheel never changes it: turned over a closed drop-down it
// scrolls the page instead, and only a choice from its list (or the keyboard, when it has the
// focus) changes the value. Tab focuses it; a click does too, the wheel does not.
class OrvelComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit OrvelComboBox(QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
};

// ---- Drop-down feedback -----------------------------------------------------------------------

struct OrvelInputDecoration {
    qreal radius = 16;
    OrvelBorderSide enabledBorder;
    OrvelBorderSide focusedBorder;
    bool operator==(const OrvelInputDecoration &) const = default;
};

// Applies a decoration's borders to a themed field (a combo box or line edit) in place.
void orvelApplyInputDecoration(QWidget *field, const OrvelInputDecoration &decoration);

// The frame around the language and DNS drop-downs: highlights the field's border while the
// pointer is over it or any pointer (mouse or touch) is down on it.
class OrvelDropdownFeedback : public QWidget {
    Q_OBJECT
public:
    using Builder = std::function<QWidget *(const OrvelInputDecoration &decoration)>;

    // The builder makes the field once; later decorations are applied to it in place.
    explicit OrvelDropdownFeedback(const Builder &builder, QWidget *parent = nullptr);

    QWidget *field() const { return m_field; }
    OrvelInputDecoration decoration() const;
    bool hovered() const { return m_hovered; }
    const QSet<int> &pointersDown() const { return m_pointers; }
    bool active() const { return m_hovered || !m_pointers.isEmpty(); }

    static constexpr int kMousePointer = -1;

signals:
    void decorationChanged(const orvel::OrvelInputDecoration &decoration);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _update(bool hovered, QSet<int> pointers);
    void _sendMouse(QEvent::Type type, const QEventPoint &point);

    QWidget *m_field = nullptr;
    int m_primaryTouch = -1;
    QObject *m_popup = nullptr;
    bool m_hovered = false;
    QSet<int> m_pointers;
};

// ---- Layout pieces ----------------------------------------------------------------------------

// A surface panel: 18 of padding, 1-pixel outline, corner radius 20.
class OrvelPanel : public QFrame {
    Q_OBJECT
public:
    static constexpr int kPadding = 18;
    static constexpr qreal kRadius = 20;

    explicit OrvelPanel(QWidget *parent = nullptr);
    QVBoxLayout *contentLayout() const { return m_layout; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_layout;
};

// A page title with 24 of space below it.
class OrvelHeading : public QLabel {
    Q_OBJECT
public:
    static constexpr int kSpaceBelow = 24;
    explicit OrvelHeading(const QString &text, QWidget *parent = nullptr);
};

// A row of an 18-pixel icon in light accent, a gap of 10 and semibold text filling the rest.
// Plain text cut to the label's width on at most `maxLines` lines, the last one ending in an
// ellipsis; the whole text is the tooltip.
class OrvelClampedLabel : public QLabel {
    Q_OBJECT
public:
    explicit OrvelClampedLabel(int maxLines, QWidget *parent = nullptr);
    void setFullText(const QString &text);
    QString fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _elide();

    int m_maxLines;
    QString m_full;
};

class OrvelLabel : public QWidget {
    Q_OBJECT
public:
    OrvelLabel(const QIcon &icon, const QString &text, QWidget *parent = nullptr);
    // With a text label of the caller's (one that cuts its text, say), which keeps its own
    // size policy; the label takes the row's font and colour.
    OrvelLabel(const QIcon &icon, QLabel *textLabel, QWidget *parent = nullptr);
    QString text() const;
    void setText(const QString &text);
    QLabel *textLabel() const { return m_text; }

    void setIcon(const QIcon &icon) { m_icon->setIcon(icon); }

private:
    detail::OrvelIconView *m_icon;
    QLabel *m_text;
};

// ---- Accessibility helpers --------------------------------------------------------------------

// A control's identity: the identifier stays its object name (what tests and tools look for);
// what a screen reader says is the visible human text, given here and set again whenever the
// language changes. An empty `name` leaves the accessible name to the control's own text.
void orvelSetControl(QWidget *widget, const QString &id, const QString &name = QString());
void orvelSetSpoken(QWidget *widget, const QString &name, const QString &description = QString());
// Leaves a drawing (an icon, the logo, a divider) out of what a screen reader reads.
void orvelMarkDecoration(QWidget *widget);
bool orvelIsDecoration(const QWidget *widget);

// A scrolling area that is only a viewport: frameless, transparent, and never a Tab stop of its
// own (Tab goes to the controls inside it, which it scrolls into view).
QScrollArea *orvelScrollArea(QWidget *parent = nullptr);

// The cross of close buttons.
QIcon orvelCloseIcon(QColor color = orvelColor(OrvelPalette::text));

// Rich text of `text` in which every word holding a "/" (an address) is kept on one line.
QString orvelUnbrokenAddresses(const QString &text);

// A monochrome icon drawn in one colour at `px` logical pixels.
QPixmap orvelTintedIcon(const QIcon &icon, int px, const QColor &color, qreal dpr);

// A line icon drawn in code on a 24-unit grid, sharp at every size and pixel ratio; disabled, it
// is drawn at 38 % of its colour.
QIcon orvelLineIcon(std::function<void(QPainter &)> draw,
                    QColor color = orvelColor(OrvelPalette::text), qreal stroke = 1.8);

} // namespace orvel
