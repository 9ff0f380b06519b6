/*
 * Builds the page where split-tunnel rules are edited, together with the two dialogs it opens for
 * choosing running applications and for typing a site. The settings controller holds the real
 * state: a switch, tile or remove click sends it a changed config, and its stateChanged signal
 * comes back through _sync, which brings the widgets into line. The add buttons start coroutines
 * that push a dialog on the navigator and wait for its result, where an invalid QVariant means
 * cancelled. The page, the settings or a dialog may be gone after such a wait, so the coroutines
 * check before touching them.
 */
#include "client/screens/routing_page.h"

#include "client/core/async.h"
#include "client/screens/navigator.h"
#include "client/screens/theme.h"
#include "client/settings/domain_rules.h"
#include "client/settings/settings_controller.h"

#include <QAction>
#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvel {

namespace {

// Uses a stroke of 2.0 in place of the default 1.8. The drawing functions below give their
// coordinates on the 24-unit grid of orvelLineIcon, so (12, 12) is the middle of an icon.
QIcon routingIcon(std::function<void(QPainter &)> draw) {
    return orvelLineIcon(std::move(draw), orvelColor(OrvelPalette::text), 2.0);
}

// A path that forks: the route mark of the switch panel.
void drawRoute(QPainter &p) {
    // The line has to meet the rims of both circles, not their centres: it starts at x = 6 + 2.5 =
    // 8.5 and ends at x = 18 - 2.5 = 15.5. Moving a circle or changing its radius means moving
    // that end of the path too.
    p.drawEllipse(QPointF(6, 19), 2.5, 2.5);
    p.drawEllipse(QPointF(18, 5), 2.5, 2.5);
    QPainterPath path(QPointF(8.5, 19));
    path.lineTo(15, 19);
    path.cubicTo(QPointF(19, 19), QPointF(19, 12), QPointF(15, 12));
    path.lineTo(9, 12);
    path.cubicTo(QPointF(5, 12), QPointF(5, 5), QPointF(9, 5));
    path.lineTo(15.5, 5);
    p.drawPath(path);
}

void drawApps(QPainter &p) {
    // Four squares of side 7 at 4 and 13 leave a gap of 2 (4 + 7 = 11, then 13) and end at 20, so
    // the group is centred on 12.
    for (const QPointF corner : {QPointF(4, 4), QPointF(13, 4), QPointF(4, 13), QPointF(13, 13)}) {
        p.drawRoundedRect(QRectF(corner, QSizeF(7, 7)), 1.8, 1.8);
    }
}

void drawGlobe(QPainter &p) {
    p.drawEllipse(QPointF(12, 12), 9, 9);
    p.drawEllipse(QPointF(12, 12), 4, 9);
    p.drawLine(QPointF(3, 12), QPointF(21, 12));
}

void drawPlus(QPainter &p) {
    p.drawLine(QPointF(12, 5), QPointF(12, 19));
    p.drawLine(QPointF(5, 12), QPointF(19, 12));
}

void drawClose(QPainter &p) {
    p.drawLine(QPointF(7, 7), QPointF(17, 17));
    p.drawLine(QPointF(17, 7), QPointF(7, 17));
}

void drawSearch(QPainter &p) {
    p.drawEllipse(QPointF(10.5, 10.5), 6, 6);
    p.drawLine(QPointF(15, 15), QPointF(20, 20));
}

void drawRefresh(QPainter &p) {
    // Angles are in sixteenths of a degree, counted counter-clockwise from three o'clock. The arc
    // runs from 60 to 340 degrees and leaves a gap of 80 on the right; the two lines form the
    // arrowhead near its 60-degree end.
    p.drawArc(QRectF(4.5, 4.5, 15, 15), 60 * 16, 280 * 16);
    p.drawLine(QPointF(15.8, 3.5), QPointF(16.2, 7.2));
    p.drawLine(QPointF(16.2, 7.2), QPointF(12.6, 8.0));
}

QLabel *mutedLabel(const QString &text, int px, QWidget *parent = nullptr) {
    auto *label = new QLabel(text, parent);
    label->setFont(orvelFont(px));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, orvelColor(OrvelPalette::mutedText));
    label->setPalette(pal);
    // The colour is set in the palette and again as a style sheet, because a style sheet colour
    // takes precedence over the palette. The mask drops the alpha byte, and padding to six digits
    // keeps leading zeros: 0x00FF0A must become #00ff0a, not #ff0a, which would be read as another
    // colour format.
    label->setStyleSheet(QStringLiteral("color: #%1;")
                             .arg(OrvelPalette::mutedText & 0xFFFFFF, 6, 16, QLatin1Char('0')));
    return label;
}

// Lets the surface under a scroll area show through it.
void makeTransparent(QScrollArea *scroll) {
    // Three layers would otherwise paint their own background: the scroll area, its viewport
    // (which Qt names qt_scrollarea_viewport) and the content widget inside the viewport. Each
    // selector covers one of them.
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget#qt_scrollarea_viewport,"
                       " QScrollArea > QWidget > QWidget { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
}

// The executable's file name of an application entry.
QString fileNameOf(const QString &entry) {
    // Takes whichever separator comes last, so both path styles work. For C:\Tools\app.exe the
    // slash search gives -1 and the backslash search 8, so the result starts at 9: app.exe. With
    // neither present the cut is -1 and the entry, a bare name, is returned whole.
    const qsizetype cut =
        std::max(entry.lastIndexOf(QLatin1Char('/')), entry.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? entry : entry.mid(cut + 1);
}

// A fixed order makes equal sets give equal lists, which is what lets RuleList::setEntries see
// that nothing changed. The comparison is by character code, so capitals sort before small
// letters.
QStringList sortedValues(const TextSet &set) {
    QStringList values = set.values();
    std::sort(values.begin(), values.end());
    return values;
}

void setIdentity(QWidget *widget, const QString &objectName, const QString &accessibleName) {
    widget->setObjectName(objectName);
    widget->setAccessibleName(accessibleName);
}

// A row that ticks its box when tapped anywhere.
class ProcessRowWidget : public QWidget {
public:
    // The box is made before the row because the constructor needs it; the caller then makes it a
    // child of the row, so both are destroyed together.
    ProcessRowWidget(QCheckBox *box, QWidget *parent) : QWidget(parent), m_box(box) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override {
        // Releases over the row's labels arrive here too, since those do not handle the mouse and
        // Qt passes the event up to the parent. The rectangle test lets the user call off a press
        // by dragging away from the row. Using click() makes the box behave as if it had been
        // pressed itself, so its toggled signal carries the change on to ProcessDialog::setTicked.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            m_box->click();
        }
    }

private:
    QCheckBox *m_box;
};

QHBoxLayout *dialogActions() {
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    return row;
}

QLabel *dialogTitle(const QString &text, QWidget *parent) {
    auto *title = new QLabel(text, parent);
    setOrvelRole(title, OrvelRole::dialogTitle);
    title->setFont(orvelFont(OrvelMetrics::dialogTitleFontPx, QFont::DemiBold));
    title->setWordWrap(true);
    return title;
}

} // namespace

// ---- ElidedLabel -------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent)
    : QWidget(parent), m_text(text), m_color(orvelColor(OrvelPalette::text)) {
    // Ignored lets the layout give the label any width, so a long path cannot widen the page; the
    // height stays that of one line of text, from sizeHint.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString &text) {
    if (text == m_text) {
        return;
    }
    m_text = text;
    updateGeometry();
    update();
}

void ElidedLabel::setTextColor(const QColor &color) {
    m_color = color;
    update();
}

QString ElidedLabel::shownText() const {
    // Worked out anew from the present width and font at each call, so there is no cut text to
    // refresh after a resize or a font change.
    return fontMetrics().elidedText(m_text, Qt::ElideRight, width());
}

QSize ElidedLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(m_text), fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    // A minimum width of 0 lets the row shrink below the text's length; shownText then cuts the
    // text to what is left.
    return {0, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent *) {
    QPainter p(this);
    QColor color = m_color;
    if (!isEnabled()) {
        // Scales the alpha of a copy, so m_color is intact when the label is enabled again. A
        // colour that is already translucent keeps its proportion: 1.0 becomes 0.6 and 0.5 becomes
        // 0.3.
        color.setAlphaF(color.alphaF() * 0.6);
    }
    p.setPen(color);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

// ---- RuleList ----------------------------------------------------------------------------------

RuleList::RuleList(const QIcon &icon, Texts texts, std::function<QString(const QString &)> label,
                   QWidget *parent)
    : OrvelPanel(parent), m_texts(std::move(texts)), m_labelOf(std::move(label)) {
    auto *layout = contentLayout();
    layout->setSpacing(10);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    auto *title = new OrvelLabel(icon, m_texts.title, this);
    header->addWidget(title, 1);
    m_count = mutedLabel(QString(), 13, this);
    m_count->setObjectName(QStringLiteral("ruleCount"));
    header->addWidget(m_count);
    layout->addLayout(header);

    m_empty = mutedLabel(m_texts.emptyText, OrvelMetrics::bodyFontPx, this);
    m_empty->setObjectName(QStringLiteral("ruleEmpty"));
    m_empty->setWordWrap(true);
    layout->addWidget(m_empty);

    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(2);
    layout->addLayout(m_rowsLayout);

    m_add =
        new OrvelButton(OrvelButtonKind::outlined, routingIcon(drawPlus), m_texts.addLabel, this);
    m_add->setObjectName(QStringLiteral("ruleAdd"));
    m_add->setAccessibleName(m_texts.addLabel);
    layout->addWidget(m_add);
    connect(m_add, &QAbstractButton::clicked, this, &RuleList::addRequested);

    // There are no rows or entries yet, so the rebuild is skipped and just the tail of setEntries
    // runs: the count reads 0 and the empty text is shown.
    setEntries({});
}

void RuleList::setEntries(const QStringList &entries) {
    // The comparison takes order into account, so callers pass a sorted list. An unchanged list
    // keeps its row widgets, and with them keyboard focus and hover state, when a sync was caused
    // by some other setting. Any difference rebuilds every row, so pointers from removeButton and
    // entryLabel do not outlast it.
    if (entries != m_entries || m_rows.size() != entries.size()) {
        for (const Row &row : std::as_const(m_rows)) {
            delete row.widget;
        }
        m_rows.clear();
        m_entries = entries;
        for (const QString &entry : entries) {
            auto *widget = new QWidget(this);
            auto *rowLayout = new QHBoxLayout(widget);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            rowLayout->setSpacing(6);
            auto *label = new ElidedLabel(m_labelOf(entry), widget);
            label->setFont(orvelFont(OrvelMetrics::bodyFontPx));
            // The label may be shortened twice, by m_labelOf and by the eliding, so the tooltip
            // and the accessible name carry the complete entry.
            label->setToolTip(entry);
            label->setObjectName(QStringLiteral("ruleEntry"));
            label->setAccessibleName(entry);
            rowLayout->addWidget(label, 1);
            auto *remove =
                new OrvelButton(OrvelButtonKind::icon, routingIcon(drawClose), QString(), widget);
            remove->setIconPixelSize(16);
            remove->setFixedSize(32, 32);
            remove->setToolTip(m_texts.removeTooltip);
            // The tooltip is the same on every row, so the accessible name adds the row's label to
            // tell the buttons apart for a screen reader. For an application at C:\Tools\app.exe
            // it ends in app.exe.
            setIdentity(remove, QStringLiteral("ruleRemove"),
                        m_texts.removeTooltip + QStringLiteral(" ") + m_labelOf(entry));
            // Rows can be built while the rules are switched off. They take the last value given
            // to setRulesEnabled, which reaches just the rows that exist when it is called.
            remove->setEnabled(m_enabled);
            // The lambda holds its own copy of the complete entry and emits that, not the label:
            // two applications in different folders can show the same file name, and the receiver
            // removes by the stored text.
            connect(remove, &QAbstractButton::clicked, this,
                    [this, entry] { emit removeRequested(entry); });
            rowLayout->addWidget(remove);
            m_rowsLayout->addWidget(widget);
            m_rows.append(Row{entry, widget, label, remove});
        }
    }
    // Outside the rebuild branch on purpose, because the constructor's call with an empty list has
    // to set these as well.
    m_count->setText(QString::number(entries.size()));
    m_empty->setVisible(entries.isEmpty());
}

void RuleList::setRulesEnabled(bool enabled) {
    // Remembered for rows that a later setEntries creates, besides being applied to the present
    // ones.
    m_enabled = enabled;
    m_add->setEnabled(enabled);
    for (const Row &row : std::as_const(m_rows)) {
        row.remove->setEnabled(enabled);
    }
}

// Searches by the complete stored entry, not by the label on screen, and gives null when no row
// has it.
OrvelButton *RuleList::removeButton(const QString &entry) const {
    for (const Row &row : m_rows) {
        if (row.entry == entry) {
            return row.remove;
        }
    }
    return nullptr;
}

ElidedLabel *RuleList::entryLabel(const QString &entry) const {
    for (const Row &row : m_rows) {
        if (row.entry == entry) {
            return row.label;
        }
    }
    return nullptr;
}

// ---- ProcessDialog -----------------------------------------------------------------------------

ProcessDialog::ProcessDialog(WindowsProcessManager *source, TextSet selection, QString languageCode,
                             QWidget *parent)
    : QFrame(parent), m_source(source), m_selection(std::move(selection)),
      m_strings(std::move(languageCode)) {
    // The selection was taken by value, so ticks change the dialog's own copy and reach the
    // settings just when save returns it.
    setObjectName(QStringLiteral("processDialog"));
    setAccessibleName(m_strings.text(QStringLiteral("processes")));
    setOrvelRole(this, OrvelRole::dialog);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 16, 10);
    layout->setSpacing(10);

    layout->addWidget(dialogTitle(m_strings.text(QStringLiteral("processes")), this));

    m_search = new QLineEdit(this);
    setIdentity(m_search, QStringLiteral("processSearch"),
                m_strings.text(QStringLiteral("searchApps")));
    m_search->setPlaceholderText(m_strings.text(QStringLiteral("searchApps")));
    m_search->addAction(routingIcon(drawSearch), QLineEdit::LeadingPosition);
    m_search->setClearButtonEnabled(false);
    layout->addWidget(m_search);
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        // Stored in lower case because _filter compares it with lower-cased names and paths. It is
        // kept even while a list is still loading and is applied when the rows arrive.
        m_query = text.toLower();
        _filter();
    });

    m_area = new QStackedWidget(this);
    m_progress = new QWidget(m_area);
    auto *progressLayout = new QVBoxLayout(m_progress);
    auto *bar = new QProgressBar(m_progress);
    // A range of 0 to 0 turns the bar into a busy indicator, as the load reports no progress.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    bar->setAccessibleName(m_strings.text(QStringLiteral("processes")));
    progressLayout->addStretch();
    bar->setFixedWidth(120);
    progressLayout->addWidget(bar, 0, Qt::AlignHCenter);
    progressLayout->addStretch();
    m_area->addWidget(m_progress);

    m_message = mutedLabel(QString(), OrvelMetrics::bodyFontPx, m_area);
    m_message->setObjectName(QStringLiteral("processMessage"));
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    m_area->addWidget(m_message);

    auto *scroll = new QScrollArea(m_area);
    // Only a viewport: Tab goes to the controls inside, which it scrolls into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    makeTransparent(scroll);
    m_list = new QWidget(scroll);
    m_list->setObjectName(QStringLiteral("processList"));
    m_list->setAutoFillBackground(false);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 4, 0);
    m_listLayout->setSpacing(0);
    // This stretch has to stay the last item: it pushes the rows to the top when there are few,
    // and _showLoaded inserts each row just before it.
    m_listLayout->addStretch();
    scroll->setWidget(m_list);
    // The third page of the stack, after the progress and the message, and so index 2. _filter
    // selects it by that number, which ties the order of these addWidget calls to it.
    m_area->addWidget(scroll);
    layout->addWidget(m_area, 1);

    m_count = mutedLabel(QString(), 12, this);
    m_count->setObjectName(QStringLiteral("processCount"));
    layout->addWidget(m_count);

    auto *actions = dialogActions();
    m_refresh = new OrvelButton(OrvelButtonKind::icon, routingIcon(drawRefresh), QString(), this);
    m_refresh->setToolTip(m_strings.text(QStringLiteral("refresh")));
    setIdentity(m_refresh, QStringLiteral("processRefresh"),
                m_strings.text(QStringLiteral("refresh")));
    actions->addWidget(m_refresh);
    actions->addStretch();
    auto *cancelButton =
        new OrvelButton(OrvelButtonKind::text, m_strings.text(QStringLiteral("cancel")), this);
    setIdentity(cancelButton, QStringLiteral("processCancel"), cancelButton->text());
    actions->addWidget(cancelButton);
    auto *saveButton =
        new OrvelButton(OrvelButtonKind::text, m_strings.text(QStringLiteral("save")), this);
    setIdentity(saveButton, QStringLiteral("processSave"), saveButton->text());
    actions->addWidget(saveButton);
    layout->addLayout(actions);

    connect(m_refresh, &QAbstractButton::clicked, this, &ProcessDialog::refresh);
    connect(cancelButton, &QAbstractButton::clicked, this, &ProcessDialog::cancel);
    connect(saveButton, &QAbstractButton::clicked, this, &ProcessDialog::save);

    _updateCount();
    // Comes last because the load starts running at once, up to its first wait. With a null source
    // it does not wait at all and writes to m_message and m_area during this constructor, so they
    // must already exist.
    refresh();
}

int ProcessDialog::listHeightFor(int windowHeight) {
    // About half the window's height, held between 180 and 400. A window of 660 gives 343.2,
    // rounded to 343; one of 300 gives 156, raised to 180; one of 900 gives 468, lowered to 400.
    return std::clamp(int(std::lround(windowHeight * 0.52)), 180, 400);
}

QWidget *ProcessDialog::listArea() const {
    return m_area;
}

void ProcessDialog::showEvent(QShowEvent *event) {
    QFrame::showEvent(event);
    const QWidget *navigator = OrvelNavigator::of(this);
    // Without a navigator above the dialog there is no window height to go by, so 660 stands in
    // for it.
    const int windowHeight = navigator ? navigator->height() : 660;
    const int list = listHeightFor(windowHeight);
    // Has to be set before the size hint is read, since the hint includes the list's height.
    // Example: a window of 400 gives a list of 208 and leaves 360 for the dialog; if the hint is
    // 420, the overflow is 60 and the list shrinks to 148. It does not go below 60.
    m_area->setFixedHeight(list);
    // In a window too low for the whole dialog the list gives way, never the controls.
    const int overflow = QFrame::sizeHint().height() - (windowHeight - 40);
    if (overflow > 0) {
        m_area->setFixedHeight(std::max(60, list - overflow));
    }
}

QSize ProcessDialog::sizeHint() const {
    // The list area has its own height; the dialog is as tall as its content.
    return {360, QFrame::sizeHint().height()};
}

void ProcessDialog::refresh() {
    // Each load carries the number it was started with. If refresh is pressed again while load 1
    // is waiting, m_generation becomes 2 and load 1 drops its result on resuming, so a slow old
    // answer cannot replace a newer one. Ticks survive a refresh because they live in m_selection,
    // not in the rows.
    const int generation = ++m_generation;
    m_loadState = LoadState::loading;
    m_area->setCurrentWidget(m_progress);
    startDetached(_load(generation), "ProcessDialog::refresh");
}

QCoro::Task<> ProcessDialog::_load(int generation) {
    // The dialog can be closed and destroyed during the wait, so the coroutine keeps a guarded
    // pointer that turns null when that happens.
    QPointer<ProcessDialog> self(this);
    // An empty optional means that the list could not be read, which a null source counts as too.
    // A list that was read but has no entries is a different case, and _filter shows the text for
    // no processes.
    std::optional<QList<ProcessInfo>> processes;
    if (m_source != nullptr) {
        try {
            processes = co_await m_source->getRunningProcesses();
        } catch (const std::exception &) {
            // Every failure reads the same to the user: the list could not be read.
            processes.reset();
        }
    }
    // The null test has to come first: m_generation is a member and may not be read once the
    // dialog is gone.
    if (self.isNull() || generation != m_generation) {
        co_return;
    }
    if (!processes.has_value()) {
        m_loadState = LoadState::failed;
        m_message->setText(m_strings.text(QStringLiteral("processError")));
        m_area->setCurrentWidget(m_message);
        co_return;
    }
    _showLoaded(std::move(*processes));
}

void ProcessDialog::_showLoaded(QList<ProcessInfo> processes) {
    for (const Row &row : std::as_const(m_rows)) {
        delete row.widget;
    }
    m_rows.clear();
    m_loadState = LoadState::loaded;
    for (const ProcessInfo &process : processes) {
        auto *box = new QCheckBox(m_list);
        auto *widget = new ProcessRowWidget(box, m_list);
        box->setParent(widget);
        box->setAccessibleName(process.name);
        box->setObjectName(QStringLiteral("processBox"));
        auto *rowLayout = new QHBoxLayout(widget);
        rowLayout->setContentsMargins(0, 6, 0, 6);
        rowLayout->setSpacing(12);
        rowLayout->addWidget(box, 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(1);
        auto *title = new ElidedLabel(process.name, widget);
        title->setFont(orvelFont(OrvelMetrics::bodyFontPx, QFont::Medium));
        texts->addWidget(title);
        auto *subtitle = new ElidedLabel(process.path, widget);
        subtitle->setFont(orvelFont(12));
        subtitle->setTextColor(orvelColor(OrvelPalette::mutedText));
        subtitle->setToolTip(process.path);
        texts->addWidget(subtitle);
        rowLayout->addLayout(texts, 1);
        // Either form of a stored entry ticks the row, the complete path or the bare name. This is
        // done before the connection below, so the initial tick is not mistaken for a change by
        // the user and does not alter m_selection.
        box->setChecked(m_selection.contains(process.path) || m_selection.contains(process.name));
        connect(box, &QCheckBox::toggled, this,
                [this, process](bool ticked) { setTicked(process, ticked); });
        // Position count - 1 is just before the closing stretch, so the rows keep the order of the
        // list.
        m_listLayout->insertWidget(m_listLayout->count() - 1, widget);
        m_rows.append(Row{process, widget, box});
    }
    // Applies a search typed during the load and leaves the progress page, for either the list or
    // the message.
    _filter();
}

void ProcessDialog::_filter() {
    // While loading or after a failure the search text has nothing to act on, and going on would
    // replace the progress or the error message with the text for no processes.
    if (m_loadState != LoadState::loaded) {
        return;
    }
    int shown = 0;
    for (const Row &row : std::as_const(m_rows)) {
        const bool match = m_query.isEmpty() || row.process.name.toLower().contains(m_query) ||
                           row.process.path.toLower().contains(m_query);
        row.widget->setVisible(match);
        shown += match ? 1 : 0;
    }
    // Covers both a list without entries and a search that matches nothing; the two share one
    // message.
    if (shown == 0) {
        m_message->setText(m_strings.text(QStringLiteral("noProcesses")));
        m_area->setCurrentWidget(m_message);
    } else {
        m_area->setCurrentIndex(2);
    }
}

QList<ProcessInfo> ProcessDialog::visibleProcesses() const {
    QList<ProcessInfo> shown;
    if (m_loadState != LoadState::loaded) {
        return shown;
    }
    for (const Row &row : m_rows) {
        // Tests the row's own hidden flag, set by _filter. isVisible would also depend on the
        // dialog and the stack page being on screen, and would give an empty list before the
        // dialog is shown.
        if (!row.widget->isHidden()) {
            shown.append(row.process);
        }
    }
    return shown;
}

// Answers for listed processes. A path that is selected but has no row gives false, although it
// remains in m_selection and will be saved.
bool ProcessDialog::isTicked(const QString &path) const {
    for (const Row &row : m_rows) {
        if (row.process.path == path) {
            return row.box->isChecked();
        }
    }
    return false;
}

void ProcessDialog::setTicked(const ProcessInfo &process, bool ticked) {
    // A bare name is how earlier versions stored an application; the path replaces it.
    m_selection.remove(process.name);
    if (ticked) {
        m_selection.insert(process.path);
    } else {
        m_selection.remove(process.path);
    }
    // One change can affect several rows, so every box is set again from the set. Example: the
    // selection holds app.exe and two processes of that name run from different folders, so both
    // are ticked. Unticking one removes the bare name, and the other loses its tick as well.
    for (const Row &row : std::as_const(m_rows)) {
        const bool shouldTick =
            m_selection.contains(row.process.path) || m_selection.contains(row.process.name);
        if (row.box->isChecked() != shouldTick) {
            // Without the block, setChecked would emit toggled and enter setTicked again in the
            // middle of this loop.
            const QSignalBlocker block(row.box);
            row.box->setChecked(shouldTick);
        }
    }
    _updateCount();
}

void ProcessDialog::_updateCount() {
    // Counts the stored selection, not the ticked boxes, so chosen applications that are not
    // running at the moment are included.
    m_count->setText(m_strings.count(QStringLiteral("selected"), m_selection.size()));
}

void ProcessDialog::save() {
    // An empty selection still makes a valid QVariant holding an empty list, which the page reads
    // as "remove all". cancel passes an invalid one, which it reads as "change nothing".
    _close(QVariant(m_selection.values()));
}

void ProcessDialog::cancel() {
    _close(QVariant());
}

void ProcessDialog::_close(QVariant result) {
    // The navigator is looked up when closing, and the result goes to whoever awaits the push.
    // Outside a navigator this does nothing.
    if (OrvelNavigator *navigator = OrvelNavigator::of(this)) {
        navigator->remove(this, std::move(result));
    }
}

// ---- ValueDialog -------------------------------------------------------------------------------

ValueDialog::ValueDialog(Texts texts, QString initialValue, Check check, QWidget *parent)
    : QFrame(parent), m_check(std::move(check)) {
    setObjectName(QStringLiteral("valueDialog"));
    setAccessibleName(texts.title);
    setOrvelRole(this, OrvelRole::dialog);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 16, 10);
    layout->setSpacing(12);
    layout->addWidget(dialogTitle(texts.title, this));

    m_field = new QLineEdit(initialValue, this);
    setIdentity(m_field, QStringLiteral("valueField"), texts.title);
    m_field->setPlaceholderText(texts.hint);
    layout->addWidget(m_field);

    m_error = new QLabel(texts.error, this);
    m_error->setObjectName(QStringLiteral("valueError"));
    setOrvelRole(m_error, OrvelRole::error);
    m_error->setFont(orvelFont(12));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(
        QStringLiteral("color: #%1;").arg(OrvelPalette::error & 0xFFFFFF, 6, 16, QLatin1Char('0')));
    // The text is there from the start but stays out of sight until a save is turned down.
    m_error->hide();
    layout->addWidget(m_error);

    auto *actions = dialogActions();
    actions->addStretch();
    auto *cancelButton = new OrvelButton(OrvelButtonKind::text, texts.cancel, this);
    setIdentity(cancelButton, QStringLiteral("valueCancel"), texts.cancel);
    actions->addWidget(cancelButton);
    auto *saveButton = new OrvelButton(OrvelButtonKind::text, texts.save, this);
    setIdentity(saveButton, QStringLiteral("valueSave"), texts.save);
    actions->addWidget(saveButton);
    layout->addLayout(actions);

    connect(cancelButton, &QAbstractButton::clicked, this, &ValueDialog::cancel);
    connect(saveButton, &QAbstractButton::clicked, this, &ValueDialog::save);
    connect(m_field, &QLineEdit::returnPressed, this, &ValueDialog::save);
}

QSize ValueDialog::sizeHint() const {
    return {340, QFrame::sizeHint().height()};
}

void ValueDialog::showEvent(QShowEvent *event) {
    QFrame::showEvent(event);
    // Focus is requested on the next pass of the event loop, after the present show handling has
    // finished. With the field as the timer's context object, the call is dropped if the field is
    // destroyed first.
    QTimer::singleShot(0, m_field, [field = QPointer<QLineEdit>(m_field)] {
        if (field) {
            field->setFocus(Qt::OtherFocusReason);
        }
    });
}

void ValueDialog::save() {
    // The check both validates and converts: what it returns is the dialog's result, not the text
    // as typed. When it returns nothing the dialog stays open with the input intact, so the user
    // can correct it.
    if (std::optional<QString> value = m_check(m_field->text().trimmed())) {
        _close(QVariant(*value));
        return;
    }
    // Stays until the dialog closes, so the user keeps seeing why save did nothing.
    m_showError = true;
    m_error->show();
}

void ValueDialog::cancel() {
    _close(QVariant());
}

void ValueDialog::_close(QVariant result) {
    if (OrvelNavigator *navigator = OrvelNavigator::of(this)) {
        navigator->remove(this, std::move(result));
    }
}

// ---- OrvelRoutingPage --------------------------------------------------------------------------

OrvelRoutingPage::OrvelRoutingPage(SettingsController *settings, WindowsProcessManager *processes,
                                   QString languageCode, QWidget *parent)
    : QWidget(parent), m_settings(settings), m_processes(processes),
      m_strings(std::move(languageCode)) {
    setObjectName(QStringLiteral("routingPage"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    // Only a viewport: Tab goes to the controls inside, which it scrolls into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    makeTransparent(scroll);
    outer->addWidget(scroll);

    auto *content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 8, 20, 20);
    column->setSpacing(14);
    scroll->setWidget(content);

    auto *heading = new OrvelHeading(m_strings.text(QStringLiteral("splitTab")), content);
    column->addWidget(heading);

    auto *switchPanel = new OrvelPanel(content);
    auto *switchRow = new QHBoxLayout;
    switchRow->setContentsMargins(0, 0, 0, 0);
    switchRow->addWidget(new OrvelLabel(routingIcon(drawRoute),
                                        m_strings.text(QStringLiteral("rulesEnabled")),
                                        switchPanel),
                         1);
    m_switch = new OrvelSwitch(switchPanel);
    setIdentity(m_switch, QStringLiteral("routingSwitch"),
                m_strings.text(QStringLiteral("rulesEnabled")));
    switchRow->addWidget(m_switch);
    switchPanel->contentLayout()->addLayout(switchRow);
    column->addWidget(switchPanel);

    m_block = new QWidget(content);
    m_block->setObjectName(QStringLiteral("routingRules"));
    auto *block = new QVBoxLayout(m_block);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(12);
    // The effect applies to the block and everything in it, so a single opacity value dims the
    // mode tiles and both lists together. The block owns it once it is set.
    m_fade = new QGraphicsOpacityEffect(m_block);
    m_fade->setOpacity(1.0);
    m_block->setGraphicsEffect(m_fade);
    m_fadeAnimation.setDuration(kFadeMs);
    connect(&m_fadeAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { m_fade->setOpacity(value.toReal()); });

    auto *modeLabel = new QLabel(m_strings.text(QStringLiteral("mode")), m_block);
    modeLabel->setFont(orvelFont(OrvelMetrics::bodyFontPx, QFont::DemiBold));
    block->addWidget(modeLabel);

    // This order fixes the indexes in m_tileMarks, 0 for exclude and 1 for include, which _sync
    // relies on.
    for (const SplitTunnelType type : {SplitTunnelType::exclude, SplitTunnelType::include}) {
        // The name serves as the key of the title, with a suffix as the key of the description,
        // and as the end of the tile's object name. A new type therefore needs texts under both
        // keys.
        const QString name = toName(type);
        auto *inner = new QWidget;
        auto *innerLayout = new QHBoxLayout(inner);
        innerLayout->setContentsMargins(0, 0, 0, 0);
        innerLayout->setSpacing(12);
        auto *mark = new QRadioButton(inner);
        // The tile is the control (it reads as checked or not); its mark only draws it.
        orvelMarkDecoration(mark);
        mark->setFocusPolicy(Qt::NoFocus);
        // Lets a click on the mark reach the tile beneath it, so the mark cannot change its own
        // state apart from the settings.
        mark->setAttribute(Qt::WA_TransparentForMouseEvents);
        innerLayout->addWidget(mark, 0, Qt::AlignTop);
        m_tileMarks.append(mark);
        auto *texts = new QVBoxLayout;
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(3);
        auto *title = new QLabel(m_strings.text(name), inner);
        title->setFont(orvelFont(15, QFont::DemiBold));
        title->setWordWrap(true);
        texts->addWidget(title);
        auto *description =
            mutedLabel(m_strings.text(name + QStringLiteral("Description")), 12, inner);
        description->setWordWrap(true);
        texts->addWidget(description);
        innerLayout->addLayout(texts, 1);

        auto *tile = new OrvelTapSurface(inner, m_block);
        tile->setPadding(QMargins(14, 12, 14, 12));
        setIdentity(tile, QStringLiteral("typeTile_") + name, m_strings.text(name));
        tile->setAccessibleDescription(description->text());
        tile->setOnTap([this, type] {
            // Taps are dropped while the rules are off. Otherwise the tile does not restyle itself
            // here: it sends the settings a config with the new type, and _sync moves the
            // highlight once the state has changed.
            if (m_settings.isNull() || !m_block->isEnabled()) {
                return;
            }
            SplitTunnelConfig next = m_settings->state().splitTunnel.copyWith({.type = type});
            _save(m_settings->updateSplitTunnel(std::move(next)));
        });
        block->addWidget(tile);
        (type == SplitTunnelType::exclude ? m_excludeTile : m_includeTile) = tile;
    }

    m_apps = new RuleList(
        routingIcon(drawApps),
        {m_strings.text(QStringLiteral("apps")), m_strings.text(QStringLiteral("emptyApps")),
         m_strings.text(QStringLiteral("addApp")), m_strings.text(QStringLiteral("remove"))},
        fileNameOf, m_block);
    m_apps->setObjectName(QStringLiteral("appsList"));
    // Replaces the name ruleAdd that both lists give their button, so the two can be told apart by
    // object name.
    m_apps->addButton()->setObjectName(QStringLiteral("addApp"));
    block->addWidget(m_apps);
    m_sites = new RuleList(
        routingIcon(drawGlobe),
        {m_strings.text(QStringLiteral("sites")), m_strings.text(QStringLiteral("emptySites")),
         m_strings.text(QStringLiteral("addSite")), m_strings.text(QStringLiteral("remove"))},
        [](const QString &entry) { return entry; }, m_block);
    m_sites->setObjectName(QStringLiteral("sitesList"));
    m_sites->addButton()->setObjectName(QStringLiteral("addSite"));
    block->addWidget(m_sites);
    column->addWidget(m_block);
    column->addStretch();

    // Listens to clicked, which setChecked does not emit, so a state applied by _sync is not
    // written back to the settings as if the user had asked for it.
    connect(m_switch, &QAbstractButton::clicked, this, [this](bool on) {
        if (!m_settings.isNull()) {
            _save(m_settings->toggleSplitTunnel(on));
        }
    });
    connect(m_apps, &RuleList::removeRequested, this, [this](const QString &entry) {
        if (m_settings.isNull()) {
            return;
        }
        // Works on a copy of the current set and hands the whole set back, so the settings see one
        // complete change and the list is redrawn through stateChanged.
        TextSet packages = m_settings->state().splitTunnel.selectedPackages;
        packages.remove(entry);
        _save(m_settings->setSelectedPackages(std::move(packages)));
    });
    connect(m_sites, &RuleList::removeRequested, this, [this](const QString &entry) {
        if (m_settings.isNull()) {
            return;
        }
        TextSet domains = m_settings->state().splitTunnel.domains;
        domains.remove(entry);
        SplitTunnelConfig next = m_settings->state().splitTunnel.copyWith({.domains = domains});
        _save(m_settings->updateSplitTunnel(std::move(next)));
    });
    connect(m_apps, &RuleList::addRequested, this,
            [this] { startDetached(addApplications(), "OrvelRoutingPage::addApplications"); });
    connect(m_sites, &RuleList::addRequested, this,
            [this] { startDetached(addSite(), "OrvelRoutingPage::addSite"); });

    if (!m_settings.isNull()) {
        connect(m_settings, &SettingsController::stateChanged, this,
                [this](const SettingsState &, const SettingsState &next) {
                    _sync(next.splitTunnel, true);
                });
        // The first fill does not animate: the page appears in its final state instead of fading
        // into it.
        _sync(m_settings->state().splitTunnel, false);
    } else {
        _sync(SplitTunnelConfig{}, false);
    }
}

void OrvelRoutingPage::_save(QCoro::Task<> change) {
    // A failed save keeps the change in memory; the settings report it, this page does not.
    startDetached(std::move(change), "OrvelRoutingPage");
}

void OrvelRoutingPage::_sync(const SplitTunnelConfig &config, bool animate) {
    const bool enabled = config.isEnabled();
    {
        // Keeps the switch from emitting toggled for a change that came from the settings.
        const QSignalBlocker block(m_switch);
        m_switch->setChecked(enabled);
    }
    const int typeIndex = config.type == SplitTunnelType::exclude ? 0 : 1;
    OrvelTapSurface *tiles[] = {m_excludeTile, m_includeTile};
    for (int i = 0; i < 2; ++i) {
        const bool current = i == typeIndex;
        tiles[i]->setBackgroundColor(
            orvelColor(current ? OrvelPalette::selectedTile : OrvelPalette::surface));
        tiles[i]->setIdleBorderColor(
            orvelColor(current ? OrvelPalette::accent : OrvelPalette::outline));
        // Both marks are set by hand because each is the sole radio button in its own parent.
        // Under a common parent Qt would treat them as an exclusive group and refuse to uncheck
        // the checked one directly.
        static_cast<QAbstractButton *>(m_tileMarks[i])->setChecked(current);
        tiles[i]->setChoiceState(current);
    }
    // Entries come before the enabled state, so rows created here are also reached by
    // setRulesEnabled just below.
    m_apps->setEntries(sortedValues(config.selectedPackages));
    m_sites->setEntries(sortedValues(config.domains));
    m_apps->setRulesEnabled(enabled);
    m_sites->setRulesEnabled(enabled);

    // m_shownEnabled is empty until the first sync and so differs from both true and false, which
    // makes that sync set the block in either case. Later syncs that alter just the type or the
    // entries skip this and do not restart the fade.
    if (m_shownEnabled != enabled) {
        m_block->setEnabled(enabled);
        const qreal target = enabled ? 1.0 : kDisabledOpacity;
        // Stopped in both branches, since a fade still running would overwrite an opacity set
        // directly.
        m_fadeAnimation.stop();
        if (animate && m_shownEnabled.has_value()) {
            // Starts from the opacity on screen, not from the old end value. If the switch is
            // turned back when a fade has reached 0.7, the new one begins at 0.7 and there is no
            // jump.
            m_fadeAnimation.setStartValue(m_fade->opacity());
            m_fadeAnimation.setEndValue(target);
            m_fadeAnimation.start();
        } else {
            m_fade->setOpacity(target);
        }
        m_shownEnabled = enabled;
    }
}

qreal OrvelRoutingPage::rulesOpacity() const {
    // The value on screen, which lies between the two end values during a fade.
    return m_fade->opacity();
}

OrvelTapSurface *OrvelRoutingPage::typeTile(SplitTunnelType type) const {
    return type == SplitTunnelType::exclude ? m_excludeTile : m_includeTile;
}

QCoro::Task<> OrvelRoutingPage::addApplications() {
    OrvelNavigator *navigator = OrvelNavigator::of(this);
    if (navigator == nullptr || m_settings.isNull()) {
        co_return;
    }
    // The wait below lasts as long as the dialog is open, and the page may be destroyed meanwhile.
    // The guard is tested before m_settings, which is a member of the page.
    QPointer<OrvelRoutingPage> self(this);
    auto *dialog = new ProcessDialog(m_processes, m_settings->state().splitTunnel.selectedPackages,
                                     m_strings.languageCode());
    const Completion<QVariant> closed = navigator->push(dialog, OrvelRouteKind::dialog);
    const QVariant result = co_await closed;
    if (self.isNull() || m_settings.isNull() || !result.isValid()) {
        co_return;
    }
    // The dialog started from the whole stored set, so its result replaces that set instead of
    // being added to it. That is how unticked applications disappear, while chosen ones that were
    // not running are kept.
    TextSet packages(result.toStringList());
    co_await m_settings->setSelectedPackages(std::move(packages));
}

QCoro::Task<> OrvelRoutingPage::addSite() {
    OrvelNavigator *navigator = OrvelNavigator::of(this);
    if (navigator == nullptr || m_settings.isNull()) {
        co_return;
    }
    QPointer<OrvelRoutingPage> self(this);
    ValueDialog::Texts texts{
        m_strings.text(QStringLiteral("addSite")), m_strings.text(QStringLiteral("domainHint")),
        m_strings.text(QStringLiteral("invalidDomain")), m_strings.text(QStringLiteral("cancel")),
        m_strings.text(QStringLiteral("save"))};
    // normalizeDomain is the dialog's check: input for which it returns nothing keeps the dialog
    // open, and what it returns is the text inserted below.
    auto *dialog = new ValueDialog(std::move(texts), QString(), normalizeDomain);
    const Completion<QVariant> closed = navigator->push(dialog, OrvelRouteKind::dialog);
    const QVariant result = co_await closed;
    if (self.isNull() || m_settings.isNull() || !result.isValid()) {
        co_return;
    }
    // Read again: the record may have changed while the dialog was open.
    TextSet domains = m_settings->state().splitTunnel.domains;
    domains.insert(result.toString());
    // Names just the domains, as the tiles do with the type, and builds on the config as it is
    // after the wait.
    SplitTunnelConfig next = m_settings->state().splitTunnel.copyWith({.domains = domains});
    co_await m_settings->updateSplitTunnel(std::move(next));
}

} // namespace orvel
