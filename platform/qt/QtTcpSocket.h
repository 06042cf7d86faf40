#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/TcpSocket.h"

class QTcpSocket;

namespace platform {

// TcpSocket over Qt's QTcpSocket, for the thread that runs the Qt event loop.
//
// Error numbers raised through Error:
//   102                  the peer closed or reset the connection (kPeerClosed)
//   200 + Qt's QAbstractSocket::SocketError value for every other error Qt
//                        reports: 200 connection refused, 202 host not found,
//                        207 network error, ...; 199 for Qt's unknown error
//   300                  the port is outside 1..65535; no connection is tried
// The message is Qt's own error text (for 300, one naming the port).
//
// Reading is bounded whatever the peer does: Qt buffers at most 64 KB, and
// ReadAll hands on about that much at a time, with a further DataAvailable
// while more is waiting; unread bytes wait in the kernel, slowing the peer.
// While reading is paused nothing more is taken from Qt and no DataAvailable
// is raised, so the peer is held back by TCP; bytes that came before an error
// are still delivered ahead of it.
//
// Every event is queued and delivered from the event loop, so none arrives
// inside a call on the socket; Close and a new Connect drop every event of the
// earlier connection that is still queued. Bytes are read as they arrive, so
// those that came with the peer's close are delivered before its error. Only
// the first error of a connection is raised: the connection is over with it.
// The socket may be destroyed, closed or reconnected from inside any of its
// own event handlers.
class QtTcpSocket final : public TcpSocket {
public:
    static constexpr int64_t kQtErrorBase = 200;
    static constexpr int64_t kBadPort = 300;

    QtTcpSocket();
    ~QtTcpSocket() override;
    QtTcpSocket(const QtTcpSocket&) = delete;
    QtTcpSocket& operator=(const QtTcpSocket&) = delete;

    void SetAddress(const std::string& host) override;
    void SetPort(int64_t port) override;
    void Connect() override;
    void Write(const std::string& bytes) override;
    std::string ReadAll() override;
    void Close() override;
    void SetReadPaused(bool paused) override;

private:
    // Shared with the callbacks of one connection; they do nothing once it is
    // no longer live (closed, replaced by a new connection, or destroyed).
    struct Link {
        bool live = true;
        bool errorRaised = false;
        bool dataQueued = false;
    };

    void Drop();
    void Take(size_t limit);
    void QueueData();
    void Queue(const std::shared_ptr<Link>& link, void (QtTcpSocket::*deliver)());
    void QueueError(int64_t number, const std::string& message);
    void DeliverConnected();
    void DeliverData();

    QTcpSocket* mSocket = nullptr;  // the current connection's; deleted later, never inside its own signals
    std::shared_ptr<Link> mLink = std::make_shared<Link>();
    std::string mHost;
    int64_t mPort = 0;
    std::string mReceived;  // read from Qt, not yet taken by ReadAll
    bool mReadPaused = false;
};

}  // namespace platform
