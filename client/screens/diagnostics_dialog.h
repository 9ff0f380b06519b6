#pragma once

// The diagnostics dialog of the settings page: the client's version, the core's version (asked
// of the core once each time the dialog opens), the newest connection failures of the failure
// log, and a button that copies a plain-text report without secrets.

#include "client/app/diagnostics.h"
#include "client/core/async.h"
#include "client/screens/desktop_strings.h"

#include <QFrame>
#include <QPointer>
#include <QStringList>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace orvel {

class OrvelButton;

class DiagnosticsDialog : public QFrame {
    Q_OBJECT
public:
    enum class CorePhase { running, done, failed };

    DiagnosticsDialog(DiagnosticsSources sources, QString languageCode, QWidget *parent = nullptr);

    CorePhase corePhase() const;
    // What the core line shows: the version, "Checking…" or the failure's text.
    QString coreText() const;
    bool failuresLoaded() const { return m_failures.isDone(); }
    // The shown failures, newest first: their texts, or the empty state's text alone.
    QStringList failureTexts() const;
    QString emptyText() const;

    OrvelButton *retryButton() const { return m_retry; }
    OrvelButton *copyButton() const { return m_copy; }
    OrvelButton *closeButton() const { return m_close; }

    // Asks the core again (the retry button).
    void checkCore();
    // Puts the report on the clipboard once the core has answered and the log has been read.
    void copyReport();
    // Completes once the last requested copy is on the clipboard.
    Completion<> copied() const { return m_copied; }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The part between the title and the buttons, which scrolls when it does not fit.
    QScrollArea *scrollArea() const { return m_scroll; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    static QCoro::Task<> _runCore(QPointer<DiagnosticsDialog> self,
                                  std::function<QCoro::Task<CoreVersion>()> run,
                                  Completion<CoreVersionResult> into);
    static QCoro::Task<> _readLog(QPointer<DiagnosticsDialog> self,
                                  std::function<QCoro::Task<FailureLogRead>()> read,
                                  Completion<FailureLogRead> into);
    static QCoro::Task<> _copy(QPointer<DiagnosticsDialog> self, Completion<CoreVersionResult> core,
                               Completion<FailureLogRead> failures, Completion<> copied);
    void _showCore();
    void _showFailures();
    void _relayout();

    DiagnosticsSources m_sources;
    DesktopStrings m_strings;
    Completion<CoreVersionResult> m_core;
    bool m_coreRunning = false;
    Completion<FailureLogRead> m_failures;
    Completion<> m_copied = Completion<>::completed();
    QLabel *m_title;
    QScrollArea *m_scroll;
    QWidget *m_body;
    QLabel *m_clientValue;
    QLabel *m_coreValue;
    QLabel *m_coreDetail;
    OrvelButton *m_retry;
    QLabel *m_empty;
    QWidget *m_list;
    QVBoxLayout *m_listLayout;
    OrvelButton *m_copy;
    OrvelButton *m_close;
};

// "Dec 24, 22:48:04" / "24 дек., 22:48:04": a failure's local time in the interface language.
QString failureTimeText(const QDateTime &local, const QString &languageCode);

} // namespace orvel
