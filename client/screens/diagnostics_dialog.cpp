/*
 * Builds a dialog whose core line and failure list are filled in by detached coroutines, and
 * copies a report made from the same two results. The constructor lays out the widgets first, then
 * starts the log read and the first core check. Copies of a Completion share one state: a
 * coroutine completes its copy, and the dialog's members then tell _showCore and _showFailures
 * what to show. _copy waits on the same Completions, so a copy asked for early is made once both
 * results are there. The coroutines reach the dialog through a QPointer, because it can be gone by
 * the time they resume.
 */
#include "client/screens/diagnostics_dialog.h"

#include "client/core/errors.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace orvel {

namespace {

// Word wrap makes the label's height depend on its width, which is why heightForWidth has to ask
// the body's layout instead of using a fixed height.
QLabel *textLabel(const QString &text, int px, bool muted, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setFont(orvelFont(px));
    label->setWordWrap(true);
    if (muted) {
        label->setStyleSheet(QStringLiteral("color: #A8A2AF;"));
    }
    return label;
}

QLabel *sectionLabel(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setFont(orvelFont(14, QFont::DemiBold));
    label->setWordWrap(true);
    return label;
}

// Gives the text key for a failed core run. The message of a FormatError is taken as the key
// itself, and any other exception becomes "coreVersionFailed". A message that is not in the table
// still shows, since DesktopStrings::text returns an unknown key unchanged. The pointer must not
// be null, as std::rethrow_exception requires.
QString failureKey(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const FormatError &failure) {
        return failure.message();
    } catch (...) {
        return QStringLiteral("coreVersionFailed");
    }
}

} // namespace

// The code goes through forLanguage first, so "ru_RU" and "ru-RU" both choose the Russian form;
// any other language gets the US English one. The time is formatted as given, so the caller has to
// pass local time.
QString failureTimeText(const QDateTime &local, const QString &languageCode) {
    if (DesktopStrings::forLanguage(languageCode).languageCode() == QLatin1String("ru")) {
        return QLocale(QLocale::Russian).toString(local, QStringLiteral("d MMM, HH:mm:ss"));
    }
    return QLocale(QLocale::English, QLocale::UnitedStates)
        .toString(local, QStringLiteral("MMM d, HH:mm:ss"));
}

// The sources are moved into m_sources before the body runs, so the body must read m_sources and
// not the emptied parameter.
DiagnosticsDialog::DiagnosticsDialog(DiagnosticsSources sources, QString languageCode,
                                     QWidget *parent)
    : QFrame(parent), m_sources(std::move(sources)),
      m_strings(DesktopStrings::forLanguage(languageCode)) {
    setOrvelRole(this, OrvelRole::dialog);
    setObjectName(QStringLiteral("diagnostics-dialog"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 12);
    layout->setSpacing(10);

    m_title = new QLabel(m_strings.text(QStringLiteral("diagnostics")), this);
    setOrvelRole(m_title, OrvelRole::dialogTitle);
    layout->addWidget(m_title);
    setAccessibleName(m_title->text());

    // Everything between the title and the buttons scrolls when the window is too low for it;
    // the buttons stay in view.
    m_scroll = orvelScrollArea(this);
    m_body = new QWidget;
    m_body->setAttribute(Qt::WA_TranslucentBackground);
    auto *body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(10);
    // m_body was created without a parent; from here on the scroll area owns it.
    m_scroll->setWidget(m_body);
    layout->addWidget(m_scroll, 1);

    auto *versions = new QWidget(m_body);
    auto *grid = new QVBoxLayout(versions);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(2);
    grid->addWidget(
        textLabel(m_strings.text(QStringLiteral("diagnosticsAppVersion")), 13, true, versions));
    m_clientValue = textLabel(m_sources.clientVersion, 15, false, versions);
    m_clientValue->setObjectName(QStringLiteral("diagnostics-app-version"));
    m_clientValue->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(m_clientValue);
    grid->addSpacing(6);
    grid->addWidget(
        textLabel(m_strings.text(QStringLiteral("diagnosticsCoreVersion")), 13, true, versions));
    // Both core labels start empty: _showCore writes them when checkCore runs at the end of the
    // constructor.
    m_coreValue = textLabel(QString(), 15, false, versions);
    m_coreValue->setObjectName(QStringLiteral("diagnostics-core-version"));
    m_coreValue->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(m_coreValue);
    m_coreDetail = textLabel(QString(), 12, true, versions);
    m_coreDetail->setObjectName(QStringLiteral("diagnostics-core-detail"));
    grid->addWidget(m_coreDetail);
    body->addWidget(versions);

    m_retry =
        new OrvelButton(OrvelButtonKind::text, m_strings.text(QStringLiteral("retry")), m_body);
    orvelSetControl(m_retry, QStringLiteral("diagnostics-retry"), m_retry->text());
    // "Retry" alone does not say what is retried, so the description names the core version for
    // screen readers.
    m_retry->setAccessibleDescription(m_strings.text(QStringLiteral("diagnosticsCoreVersion")));
    auto *retryRow = new QHBoxLayout;
    retryRow->setContentsMargins(0, 0, 0, 0);
    retryRow->addWidget(m_retry);
    retryRow->addStretch(1);
    body->addLayout(retryRow);

    body->addWidget(sectionLabel(m_strings.text(QStringLiteral("diagnosticsFailures")), m_body));
    // One label serves three states that exclude each other: the log is loading, it is unreadable,
    // or it holds no failures.
    m_empty = textLabel(QString(), 13, true, m_body);
    m_empty->setObjectName(QStringLiteral("diagnostics-failures-empty"));
    body->addWidget(m_empty);
    m_list = new QWidget(m_body);
    m_list->setObjectName(QStringLiteral("diagnostics-failures"));
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(8);
    body->addWidget(m_list);

    auto *hint =
        textLabel(m_strings.text(QStringLiteral("diagnosticsReportHint")), 12, true, m_body);
    hint->setObjectName(QStringLiteral("diagnostics-report-hint"));
    body->addSpacing(4);
    body->addWidget(hint);
    setAccessibleDescription(hint->text());
    body->addStretch(1);

    auto *actions = new QHBoxLayout;
    actions->addStretch();
    m_copy =
        new OrvelButton(OrvelButtonKind::text, m_strings.text(QStringLiteral("copyReport")), this);
    orvelSetControl(m_copy, QStringLiteral("diagnostics-copy"), m_copy->text());
    m_copy->setAccessibleDescription(hint->text());
    m_close = new OrvelButton(OrvelButtonKind::text, m_strings.text(QStringLiteral("close")), this);
    orvelSetControl(m_close, QStringLiteral("diagnostics-close"), m_close->text());
    actions->addWidget(m_copy);
    actions->addWidget(m_close);
    layout->addLayout(actions);

    connect(m_retry, &QAbstractButton::clicked, this, &DiagnosticsDialog::checkCore);
    connect(m_copy, &QAbstractButton::clicked, this, &DiagnosticsDialog::copyReport);
    // Closing goes through the navigator that holds the dialog; where there is none, the click has
    // no effect.
    connect(m_close, &QAbstractButton::clicked, this, [this] {
        if (OrvelNavigator *navigator = OrvelNavigator::of(this)) {
            navigator->remove(this);
        }
    });

    // These calls come last because they write to the labels and lists built above. _showFailures
    // shows the loading text while the read is pending, and the result if it has already ended.
    startDetached(_readLog(this, m_sources.failureLog, m_failures), "diagnosticsLog");
    _showFailures();
    checkCore();
}

QSize DiagnosticsDialog::sizeHint() const {
    constexpr int kWidth = 400;
    return {kWidth, heightForWidth(kWidth)};
}

// Adds up the outer layout by hand: title, body and button row with the two spacings between them.
// At width 400 the side margins of 20 leave 360 for the body, and the fixed part is 18 + 10 + 10 +
// 12 = 50 plus the title and button heights. A further item in the outer layout has to be added to
// this sum too.
int DiagnosticsDialog::heightForWidth(int width) const {
    // All of the body without scrolling, when the window has room for it.
    const QMargins margins = layout()->contentsMargins();
    const int spacing = layout()->spacing();
    const int bodyWidth = width - margins.left() - margins.right();
    const int body = m_body->layout()->hasHeightForWidth()
                         ? m_body->layout()->heightForWidth(bodyWidth)
                         : m_body->sizeHint().height();
    return margins.top() + m_title->sizeHint().height() + spacing + body + spacing +
           m_copy->sizeHint().height() + margins.bottom();
}

void DiagnosticsDialog::_relayout() {
    // The route around the dialog sizes it by its height for its width, asked again here.
    updateGeometry();
    if (QWidget *route = parentWidget()) {
        // The event is posted, not sent, so the parent lays out again after the calling method has
        // finished its changes. Qt's event queue owns the event and deletes it.
        QCoreApplication::postEvent(route, new QEvent(QEvent::LayoutRequest));
    }
}

void DiagnosticsDialog::keyPressEvent(QKeyEvent *event) {
    // The buttons leave these keys alone (arrows move between them): they move the text that
    // does not fit.
    QScrollBar *bar = m_scroll->verticalScrollBar();
    switch (event->key()) {
    case Qt::Key_Home:
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
        return;
    case Qt::Key_End:
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        return;
    case Qt::Key_PageUp:
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        return;
    case Qt::Key_PageDown:
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        return;
    default:
        // Other keys go to the base class, which by default ignores them so that they reach the
        // parent. The keys handled above return early and stay accepted.
        QFrame::keyPressEvent(event);
    }
}

// Derived from m_core alone, so there is no separate phase to keep in step. A finished run without
// a version counts as failed, and _runCore has then set errorKey, which _showCore relies on.
DiagnosticsDialog::CorePhase DiagnosticsDialog::corePhase() const {
    if (!m_core.isDone()) {
        return CorePhase::running;
    }
    return m_core.result().version ? CorePhase::done : CorePhase::failed;
}

QString DiagnosticsDialog::coreText() const {
    return m_coreValue->text();
}

QString DiagnosticsDialog::emptyText() const {
    // isVisibleTo asks whether the label would show if the dialog did, so the answer is right even
    // before the dialog is on screen.
    return m_empty->isVisibleTo(this) ? m_empty->text() : QString();
}

// Reads the texts back from the labels by the object name that _showFailures gives to the first
// line of a row; the detail lines have no such name and are left out.
QStringList DiagnosticsDialog::failureTexts() const {
    QStringList texts;
    for (const QLabel *label :
         m_list->findChildren<QLabel *>(QStringLiteral("diagnostics-failure"))) {
        texts.append(label->text());
    }
    return texts;
}

void DiagnosticsDialog::checkCore() {
    // One run at a time: a run still going is the answer asked for.
    if (m_coreRunning) {
        return;
    }
    m_coreRunning = true;
    // A new Completion puts corePhase back to running and marks this run as the current one. It
    // and the flag must be set before the start: a run without a source never suspends and clears
    // the flag on its way out. A copy already waiting on the previous Completion keeps that
    // result.
    m_core = Completion<CoreVersionResult>();
    _showCore();
    startDetached(_runCore(this, m_sources.coreVersion, m_core), "diagnosticsCore");
}

// Static, with its arguments taken by value, so the coroutine's frame keeps the function and the
// Completion alive even when the dialog is destroyed during the wait.
QCoro::Task<> DiagnosticsDialog::_runCore(QPointer<DiagnosticsDialog> self,
                                          std::function<QCoro::Task<CoreVersion>()> run,
                                          Completion<CoreVersionResult> into) {
    CoreVersionResult result;
    try {
        if (!run) {
            // A source that was not provided takes the same path as a failing one, so the dialog
            // shows a failure text and the retry button.
            throw FormatError(QStringLiteral("coreVersionFailed"));
        }
        result.version = co_await run();
    } catch (...) {
        result.errorKey = failureKey(std::current_exception());
    }
    // Completed before the dialog is looked at: a waiting _copy has to go on even if the dialog is
    // gone, and _showCore reads its phase from this state.
    into.complete(result);
    // Only the run that m_core still stands for may clear the flag and change the labels.
    if (self && self->m_core == into) {
        self->m_coreRunning = false;
        self->_showCore();
    }
}

// Reads the log once per dialog. Without a reader the default result stands, and an exception
// becomes an unreadable log without entries, so the Completion is completed in these cases too and
// _copy does not wait forever.
QCoro::Task<> DiagnosticsDialog::_readLog(QPointer<DiagnosticsDialog> self,
                                          std::function<QCoro::Task<FailureLogRead>()> read,
                                          Completion<FailureLogRead> into) {
    FailureLogRead result;
    try {
        if (read) {
            result = co_await read();
        }
    } catch (...) {
        result = FailureLogRead{FailureLogRead::Status::unreadable, {}};
    }
    into.complete(result);
    if (self) {
        self->_showFailures();
    }
}

void DiagnosticsDialog::_showCore() {
    const CorePhase phase = corePhase();
    m_retry->setVisible(phase == CorePhase::failed);
    switch (phase) {
    case CorePhase::running:
        m_coreValue->setText(m_strings.text(QStringLiteral("diagnosticsChecking")));
        m_coreDetail->clear();
        m_coreDetail->hide();
        break;
    case CorePhase::done: {
        const CoreVersion version = *m_core.result().version;
        m_coreValue->setText(version.version);
        m_coreDetail->setText(version.environment);
        // Hidden when empty, so that the layout leaves no blank line under the version.
        m_coreDetail->setVisible(!version.environment.isEmpty());
        break;
    }
    case CorePhase::failed:
        m_coreValue->setText(m_strings.text(*m_core.result().errorKey));
        m_coreDetail->clear();
        m_coreDetail->hide();
        break;
    }
    // The new text can wrap to another number of lines, which changes the height the dialog needs.
    _relayout();
}

void DiagnosticsDialog::_showFailures() {
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // takeAt hands over the layout item but not the widget in it. deleteLater destroys the
            // row only once the event loop runs again, so it is also detached here; otherwise
            // failureTexts would still find the old labels under m_list.
            widget->deleteLater();
            widget->setParent(nullptr);
        }
        delete item;
    }
    if (!m_failures.isDone()) {
        m_empty->setText(m_strings.text(QStringLiteral("loading")));
        m_empty->show();
        m_list->hide();
        return;
    }
    const FailureLogRead read = m_failures.result();
    if (read.status == FailureLogRead::Status::unreadable) {
        m_empty->setText(m_strings.text(QStringLiteral("diagnosticsLogUnreadable")));
    } else {
        m_empty->setText(m_strings.text(QStringLiteral("diagnosticsNoFailures")));
    }
    // Entries are listed only for a log read with status ok; the label set above covers the other
    // outcomes.
    const bool any = read.status == FailureLogRead::Status::ok && !read.entries.isEmpty();
    m_empty->setVisible(!any);
    m_list->setVisible(any);
    // The log is plain text anyone could have edited: what it shows goes through the redactor too.
    const SecretRedactor redactor(any && m_sources.context ? m_sources.context().secrets
                                                           : QStringList());
    for (qsizetype i = 0; any && i < read.entries.size() && i < kDiagnosticsShownFailures; ++i) {
        const FailureLogEntry &entry = read.entries[i];
        auto *row = new QWidget(m_list);
        auto *rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(1);
        // A line the client did not write in its own format is shown as it stands.
        const bool parsed = entry.time.isValid();
        // The key is redacted before the lookup because text returns an unknown key as it stands,
        // which would put the raw log content on screen.
        auto *what = textLabel(parsed ? m_strings.text(redactor.redact(entry.key))
                                      : redactor.redact(entry.line),
                               13, false, row);
        what->setObjectName(QStringLiteral("diagnostics-failure"));
        rowLayout->addWidget(what);
        if (parsed) {
            QString detail = failureTimeText(entry.time, m_strings.languageCode()) +
                             QStringLiteral(" · ") + redactor.redact(entry.stage);
            // The number is optional. With stage "connect" and number 7 the English line reads
            // "Dec 24, 22:48:04 · connect (7)"; without a number it ends after the stage.
            if (entry.number) {
                detail += QStringLiteral(" (%1)").arg(*entry.number);
            }
            rowLayout->addWidget(textLabel(detail, 12, true, row));
        }
        m_listLayout->addWidget(row);
    }
    _relayout();
}

// Each request gets its own Completion, so copied() speaks of the latest one. The core run is
// fixed at the click: a retry started later does not change this report.
void DiagnosticsDialog::copyReport() {
    m_copied = Completion<>();
    startDetached(_copy(this, m_core, m_failures, m_copied), "diagnosticsReport");
}

QCoro::Task<> DiagnosticsDialog::_copy(QPointer<DiagnosticsDialog> self,
                                       Completion<CoreVersionResult> core,
                                       Completion<FailureLogRead> failures, Completion<> copied) {
    // Both end by themselves: the core run has its time limit and the log is a local file.
    DiagnosticsReport report;
    report.core = co_await core;
    report.failures = co_await failures;
    // The dialog can be closed during the waits above. The clipboard is then left alone, but the
    // Completion still ends so that nobody waits on it forever. Nothing below suspends, so this
    // one check is enough.
    if (!self) {
        copied.complete();
        co_return;
    }
    // Taken after the waits, so it is the time of the copy and not of the click; UTC, unlike the
    // local times in the list.
    report.created = QDateTime::currentDateTimeUtc();
    report.clientVersion = self->m_sources.clientVersion;
    report.system = diagnosticsSystemText();
    if (self->m_sources.context) {
        report.context = self->m_sources.context();
    }
    QGuiApplication::clipboard()->setText(buildDiagnosticsReport(report));
    // Without a navigator the report is still copied, just without the message.
    if (OrvelNavigator *navigator = OrvelNavigator::of(self)) {
        navigator->showSnackBar(self->m_strings.text(QStringLiteral("reportCopied")));
    }
    copied.complete();
}

} // namespace orvel
