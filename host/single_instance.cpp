#include "host/single_instance.h"

#include <QLocalSocket>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvel::host {

namespace {
constexpr int kConnectTimeoutMs = 1000;
const QByteArray kShowRequest = QByteArrayLiteral("show\n");

// The socket's name is predictable and the temporary folder is shared: a listener of another
// user there is not a copy of ours, and must not make this copy give up.
bool listenerIsThisUser(const QLocalSocket &socket) {
#ifdef Q_OS_UNIX
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                     &size) != 0) {
        return false;
    }
    return peer.uid == ::getuid();
#else
    Q_UNUSED(socket);
    return true;
#endif
}
} // namespace

SingleInstance::SingleInstance(QString name, QObject *parent)
    : QObject(parent), m_name(std::move(name)) {
    // Only this user may connect.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

bool SingleInstance::askRunningCopy() {
    // Start-up, before the event loop runs: a short blocking exchange is fine here.
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(kConnectTimeoutMs)) {
        return false;
    }
    if (!listenerIsThisUser(socket)) {
        socket.abort();
        return false;
    }
    socket.write(kShowRequest);
    socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(kConnectTimeoutMs);
    }
    return true;
}

bool SingleInstance::claim() {
    if (askRunningCopy()) {
        return false;
    }
    if (m_server.listen(m_name)) {
        return true;
    }
    // Another copy may have started listening in the meantime; otherwise the socket file is
    // left over from a copy that crashed.
    if (askRunningCopy()) {
        return false;
    }
    QLocalServer::removeServer(m_name);
    // Without the socket this copy still runs; it just cannot be found by later ones.
    m_server.listen(m_name);
    return true;
}

void SingleInstance::onConnection() {
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->canReadLine()) {
                if (socket->readLine() == kShowRequest) {
                    emit showRequested();
                }
                socket->disconnectFromServer();
            } else if (socket->bytesAvailable() > kShowRequest.size()) {
                socket->disconnectFromServer();
            }
        });
    }
}

} // namespace orvel::host
