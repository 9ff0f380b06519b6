#pragma once

// The routing page of the signed-in shell: split tunnelling on or off, which way it works, and
// the applications and web sites it applies to. Every change is applied and saved at once. Also
// the two dialogs it opens: the running-application picker and the one-line input dialog
// (which the settings page uses too).

#include "client/screens/desktop_strings.h"
#include "client/screens/orvel_widgets.h"
#include "client/settings/split_tunnel_config.h"
#include "client/settings/windows_process_manager.h"

#include <QCoroTask>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QGraphicsOpacityEffect;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QVBoxLayout;

namespace orvel {

class SettingsController;

// One line of text cut with an ellipsis to the width it gets.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString &text = {}, QWidget *parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString &text);
    void setTextColor(const QColor &color);
    // What is drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QColor m_color;
};

// A panel with one list of rule entries: header with icon, title and count, the entries (or
// the empty text), and the add button.
class RuleList : public OrvelPanel {
    Q_OBJECT
public:
    struct Texts {
        QString title;
        QString emptyText;
        QString addLabel;
        QString removeTooltip;
    };

    RuleList(const QIcon &icon, Texts texts, std::function<QString(const QString &)> label,
             QWidget *parent = nullptr);

    // Shows these entries in the given order.
    void setEntries(const QStringList &entries);
    QStringList entries() const { return m_entries; }
    // Whether the add and remove buttons respond.
    void setRulesEnabled(bool enabled);

    OrvelButton *addButton() const { return m_add; }
    // The remove button of an entry, or null.
    OrvelButton *removeButton(const QString &entry) const;
    // The label of an entry, or null.
    ElidedLabel *entryLabel(const QString &entry) const;
    QLabel *countLabel() const { return m_count; }
    QLabel *emptyLabel() const { return m_empty; }

signals:
    void removeRequested(const QString &entry);
    void addRequested();

private:
    struct Row {
        QString entry;
        QWidget *widget;
        ElidedLabel *label;
        OrvelButton *remove;
    };

    Texts m_texts;
    std::function<QString(const QString &)> m_labelOf;
    QStringList m_entries;
    QList<Row> m_rows;
    bool m_enabled = true;
    QLabel *m_count;
    QLabel *m_empty;
    QVBoxLayout *m_rowsLayout;
    OrvelButton *m_add;
};

// The running-application picker. Pushed as a dialog; closes with the selection (a
// QStringList) on save, or nothing on cancel.
class ProcessDialog : public QFrame {
    Q_OBJECT
public:
    enum class LoadState { loading, failed, loaded };

    ProcessDialog(WindowsProcessManager *source, TextSet selection, QString languageCode,
                  QWidget *parent = nullptr);

    const TextSet &selection() const { return m_selection; }
    LoadState loadState() const { return m_loadState; }
    // The processes shown for the current query, in list order.
    QList<ProcessInfo> visibleProcesses() const;
    bool isTicked(const QString &path) const;
    // As a click on a row's box would.
    void setTicked(const ProcessInfo &process, bool ticked);

    // Starts a new load of the process list.
    void refresh();
    // Closes the dialog returning the selection / nothing.
    void save();
    void cancel();

    QLineEdit *searchField() const { return m_search; }
    QLabel *countLabel() const { return m_count; }
    QLabel *messageLabel() const { return m_message; }
    OrvelButton *refreshButton() const { return m_refresh; }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return false; }
    // The list area: 52 % of the window's height, within 180 and 400.
    QWidget *listArea() const;
    static int listHeightFor(int windowHeight);

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Row {
        ProcessInfo process;
        QWidget *widget;
        QCheckBox *box;
    };

    QCoro::Task<> _load(int generation);
    void _showLoaded(QList<ProcessInfo> processes);
    void _filter();
    void _updateCount();
    void _close(QVariant result);

    WindowsProcessManager *m_source;
    TextSet m_selection;
    DesktopStrings m_strings;
    QString m_query;
    LoadState m_loadState = LoadState::loading;
    int m_generation = 0;
    QList<Row> m_rows;

    QLineEdit *m_search;
    QStackedWidget *m_area;
    QWidget *m_progress;
    QLabel *m_message;
    QWidget *m_list;
    QVBoxLayout *m_listLayout;
    QLabel *m_count;
    OrvelButton *m_refresh;
};

// A one-line input dialog. Pushed as a dialog; closes with the checked value (a QString) on
// save, or nothing on cancel. An input the check refuses keeps it open with the error text
// under the field.
class ValueDialog : public QFrame {
    Q_OBJECT
public:
    struct Texts {
        QString title;
        QString hint;
        QString error;
        QString cancel;
        QString save;
    };
    using Check = std::function<std::optional<QString>(const QString &trimmed)>;

    ValueDialog(Texts texts, QString initialValue, Check check, QWidget *parent = nullptr);

    QLineEdit *field() const { return m_field; }
    QLabel *errorLabel() const { return m_error; }
    bool showsError() const { return m_showError; }
    void save();
    void cancel();

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void _close(QVariant result);

    Check m_check;
    bool m_showError = false;
    QLineEdit *m_field;
    QLabel *m_error;
};

class OrvelRoutingPage : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kDisabledOpacity = 0.38;
    static constexpr int kFadeMs = 180;

    // `processes` may be null (the picker then always fails to load). Dialogs open on the
    // navigator that shows the page.
    OrvelRoutingPage(SettingsController *settings, WindowsProcessManager *processes,
                     QString languageCode, QWidget *parent = nullptr);

    OrvelSwitch *enabledSwitch() const { return m_switch; }
    QWidget *rulesBlock() const { return m_block; }
    qreal rulesOpacity() const;
    OrvelTapSurface *typeTile(SplitTunnelType type) const;
    RuleList *appsList() const { return m_apps; }
    RuleList *sitesList() const { return m_sites; }

    // What the add buttons do; the returned tasks end when the dialog has closed and the
    // change (if any) has been handed to the settings.
    QCoro::Task<> addApplications();
    QCoro::Task<> addSite();

private:
    void _sync(const SplitTunnelConfig &config, bool animate);
    void _save(QCoro::Task<> change);

    QPointer<SettingsController> m_settings;
    WindowsProcessManager *m_processes;
    DesktopStrings m_strings;
    std::optional<bool> m_shownEnabled;

    OrvelSwitch *m_switch;
    QWidget *m_block;
    QGraphicsOpacityEffect *m_fade;
    QVariantAnimation m_fadeAnimation;
    OrvelTapSurface *m_excludeTile;
    OrvelTapSurface *m_includeTile;
    QList<QWidget *> m_tileMarks;
    RuleList *m_apps;
    RuleList *m_sites;
};

} // namespace orvel
