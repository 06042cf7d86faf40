#include "QtTcpSocket.h"

#include <QMetaObject>
#include <QString>
#include <QTcpSocket>

#include <algorithm>
#include <cstdint>

namespace platform {

namespace {
// However fast the peer sends, Qt holds at most this much for us, and one
// ReadAll hands on at most about this much: the rest stays in the kernel's
// socket buffer, and the peer waits.
constexpr qint64 kReadBufferBytes = 64 * 1024;
constexpr size_t kReadPiece = 64 * 1024;
}  // namespace

QtTcpSocket::QtTcpSocket() = default;

QtTcpSocket::~QtTcpSocket() { Drop(); }

void QtTcpSocket::SetAddress(const std::string& host) { mHost = host; }

void QtTcpSocket::SetPort(int64_t port) { mPort = port; }

void QtTcpSocket::Connect() {
    Drop();
    mLink = std::make_shared<Link>();
    mSocket = new QTcpSocket();
    mSocket->setReadBufferSize(kReadBufferBytes);
    const std::shared_ptr<Link> link = mLink;

    QObject::connect(mSocket, &QTcpSocket::connected, mSocket, [this, link] {
        if (link->live) Queue(link, &QtTcpSocket::DeliverConnected);
    });
    QObject::connect(mSocket, &QTcpSocket::readyRead, mSocket, [this, link] {
        if (!link->live || mReadPaused) return;
        Take(kReadPiece);
        QueueData();
    });
    QObject::connect(mSocket, &QTcpSocket::errorOccurred, mSocket, [this, link](QAbstractSocket::SocketError error) {
        if (!link->live || link->errorRaised) return;
        // Whatever came before the close (no more than Qt's buffer holds) is
        // taken now, so that it is delivered first.
        Take(SIZE_MAX);
        if (!mReceived.empty()) QueueData();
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
    Take(kReadPiece);
    std::string out;
    out.swap(mReceived);
    // Qt signals only bytes that are new to it: what it still holds gets a delivery of its own.
    if (mSocket && mSocket->bytesAvailable() > 0) QueueData();
    return out;
}

void QtTcpSocket::Close() { Drop(); }

void QtTcpSocket::SetReadPaused(bool paused) {
    if (paused == mReadPaused) return;
    mReadPaused = paused;
    // Qt won't signal again for bytes it already holds: what waits is delivered now.
    if (!paused && mSocket && (!mReceived.empty() || mSocket->bytesAvailable() > 0)) QueueData();
}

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

void QtTcpSocket::Take(size_t limit) {
    if (!mSocket || !mSocket->isReadable() || mReceived.size() >= limit) return;
    const qint64 want = std::min<qint64>(mSocket->bytesAvailable(), qint64(std::min<size_t>(limit - mReceived.size(), INT64_MAX)));
    if (want <= 0) return;
    const size_t had = mReceived.size();
    mReceived.resize(had + size_t(want));
    const qint64 got = mSocket->read(mReceived.data() + had, want);
    mReceived.resize(had + size_t(std::max<qint64>(got, 0)));
}

void QtTcpSocket::QueueData() {
    if (mLink->dataQueued) return;
    mLink->dataQueued = true;
    Queue(mLink, &QtTcpSocket::DeliverData);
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
    // Paused: the bytes wait for the resume, unless the connection is over.
    if (mReadPaused && !mLink->errorRaised) return;
    Take(kReadPiece);
    if (mReceived.empty()) return;  // already taken by an earlier ReadAll
    auto handler = DataAvailable;
    if (handler) handler();
}

}  // namespace platform
