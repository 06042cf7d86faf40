#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// An event-driven TCP client socket. Events arrive from the event loop, never
// from inside a call on the socket, and none arrives after Close.
class TcpSocket {
public:
    // Error number meaning the peer closed the connection.
    static constexpr int64_t kPeerClosed = 102;

    virtual ~TcpSocket() = default;
    virtual void SetAddress(const std::string& host) = 0;
    virtual void SetPort(int64_t port) = 0;
    // Completes later with Connected or Error.
    virtual void Connect() = 0;
    virtual void Write(const std::string& bytes) = 0;
    // Received bytes, raw, in order. An implementation may hand on a bounded
    // piece and raise DataAvailable again for the rest, so that a sender
    // faster than the reader can't grow memory.
    virtual std::string ReadAll() = 0;
    virtual void Close() = 0;
    // While paused, no DataAvailable is raised and received bytes wait (in a
    // bounded buffer, then in the kernel's), so that TCP slows the sender.
    // Resuming raises DataAvailable, from the event loop, for what waits.
    // The setting holds for the socket's later connections too. A socket
    // that can't leave bytes waiting may ignore it.
    virtual void SetReadPaused(bool paused) { (void)paused; }

    std::function<void()> Connected;
    std::function<void()> DataAvailable;
    std::function<void(int64_t number, const std::string& message)> Error;
};

}  // namespace platform
