#include "QtTcpSocket.h"

#include <QMetaObject>
#include <QString>
#include <QTcpSocket>

namespace platform {

QtTcpSocket::QtTcpSocket() = default;

QtTcpSocket::~QtTcpSocket() { Drop(); }

void QtTcpSocket::SetAddress(const std::string& host) { mHost = host; }

void QtTcpSocket::SetPort(int64_t port) { mPort = port; }

void QtTcpSocket::Connect() {
    Drop();
    mLink = std::make_shared<Link>();
    mSocket = new QTcpSocket();
    const std::shared_ptr<Link> link = mLink;

    QObject::connect(mSocket, &QTcpSocket::connected, mSocket, [this, link] {
        if (link->live) Queue(link, &QtTcpSocket::DeliverConnected);
    });
    QObject::connect(mSocket, &QTcpSocket::readyRead, mSocket, [this, link] {
        if (!link->live) return;
        Take();
        if (!link->dataQueued) {
            link->dataQueued = true;
            Queue(link, &QtTcpSocket::DeliverData);
        }
    });
    QObject::connect(mSocket, &QTcpSocket::errorOccurred, mSocket, [this, link](QAbstractSocket::SocketError error) {
        if (!link->live || link->errorRaised) return;
        // Whatever came before the close is taken now, so it is delivered first.
        Take();
        if (error == QAbstractSocket::RemoteHostClosedError)
            QueueError(kPeerClosed, mSocket->errorString().toStdString());
        else
            QueueError(kQtErrorBase + static_cast<int64_t>(error), mSocket->errorString().toStdString());
    });

    if (mPort < 1 || mPort > 65535) {
        QueueError(kBadPort, "Port " + std::to_string(mPort) + " is out of range");
        return;
    }
    mSocket->connectToHost(QString::fromStdString(mHost), static_cast<quint16>(mPort));
}

void QtTcpSocket::Write(const std::string& bytes) {
    if (mSocket && mSocket->isWritable() && !bytes.empty()) mSocket->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

std::string QtTcpSocket::ReadAll() {
    Take();
    std::string out;
    out.swap(mReceived);
    return out;
}

void QtTcpSocket::Close() { Drop(); }

void QtTcpSocket::Drop() {
    mLink->live = false;
    mReceived.clear();
    if (!mSocket) return;
    // Disconnected first: abort() emits signals on the spot.
    QObject::disconnect(mSocket, nullptr, nullptr, nullptr);
    mSocket->abort();
    mSocket->deleteLater();
    mSocket = nullptr;
}

void QtTcpSocket::Take() {
    if (!mSocket || !mSocket->isReadable()) return;
    const QByteArray bytes = mSocket->readAll();
    mReceived.append(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void QtTcpSocket::Queue(const std::shared_ptr<Link>& link, void (QtTcpSocket::*deliver)()) {
    QMetaObject::invokeMethod(
        mSocket, [this, link, deliver] {
            if (link->live) (this->*deliver)();
        },
        Qt::QueuedConnection);
}

void QtTcpSocket::QueueError(int64_t number, const std::string& message) {
    const std::shared_ptr<Link> link = mLink;
    link->errorRaised = true;
    QMetaObject::invokeMethod(
        mSocket, [this, link, number, message] {
            if (!link->live) return;
            // A copy: the handler may replace itself or destroy this socket.
            auto handler = Error;
            if (handler) handler(number, message);
        },
        Qt::QueuedConnection);
}

void QtTcpSocket::DeliverConnected() {
    auto handler = Connected;
    if (handler) handler();
}

void QtTcpSocket::DeliverData() {
    mLink->dataQueued = false;
    if (mReceived.empty()) return;  // already taken by an earlier ReadAll
    auto handler = DataAvailable;
    if (handler) handler();
}

}  // namespace platform
