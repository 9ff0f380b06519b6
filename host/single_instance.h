#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace orvel::host {

// One running copy per user (Linux): the first copy listens on a per-user local socket; a later
// copy connects, asks it to show its window, and ends. (Windows uses the named mutex and the
// host's message window instead.)
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString name, QObject *parent = nullptr);

    // True when this copy is to run (it is the first one); false when a running copy was asked to
    // show itself (this copy should then exit with 0).
    bool claim();

signals:
    void showRequested();

private:
    bool askRunningCopy();
    void onConnection();

    QString m_name;
    QLocalServer m_server;
};

} // namespace orvel::host
