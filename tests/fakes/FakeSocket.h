#pragma once

// A fake TCP socket. The test plays the network: it completes the connection,
// delivers bytes and raises errors; the socket records what its owner did.
// The record outlives the socket, and raising on a socket that is closed or
// gone does nothing, as with a real one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/TcpSocket.h"

namespace fakes {

class FakeSocket;

struct FakeSocketRecord {
    std::string host;
    int64_t port = 0;
    int connects = 0;
    int closes = 0;
    std::string written;
    std::string pending;  // received, not yet read
    bool open = false;     // connected or connecting, not closed
    bool paused = false;   // the owner leaves received bytes unread
    int pauses = 0;        // times reading was paused
    FakeSocket* live = nullptr;

    // The network's side; each is a no-op once the socket is closed or gone.
    void RaiseConnected();
    // Adds to what is waiting; DataAvailable only while reading isn't paused.
    void Deliver(const std::string& bytes);
    // After a resume: raises DataAvailable for what waits, as the event loop would.
    void DeliverWaiting();
    // Bytes that came with the peer's close: delivered even while paused, as
    // a socket delivers what came before an error ahead of it.
    void DeliverBeforeClose(const std::string& bytes);
    void RaiseError(int64_t number, const std::string& message);
};

class FakeSocket final : public platform::TcpSocket {
public:
    explicit FakeSocket(std::shared_ptr<FakeSocketRecord> rec) : mRec(std::move(rec)) { mRec->live = this; }
    ~FakeSocket() override { mRec->live = nullptr; }

    void SetAddress(const std::string& host) override { mRec->host = host; }
    void SetPort(int64_t port) override { mRec->port = port; }
    void Connect() override {
        ++mRec->connects;
        mRec->open = true;
        mRec->pending.clear();
    }
    void Write(const std::string& bytes) override { mRec->written += bytes; }
    std::string ReadAll() override {
        std::string out;
        out.swap(mRec->pending);
        return out;
    }
    void Close() override {
        ++mRec->closes;
        mRec->open = false;
        mRec->pending.clear();
    }
    void SetReadPaused(bool paused) override {
        if (paused && !mRec->paused) ++mRec->pauses;
        mRec->paused = paused;
    }

private:
    std::shared_ptr<FakeSocketRecord> mRec;
};

inline void FakeSocketRecord::RaiseConnected() {
    if (live && open && live->Connected) live->Connected();
}
inline void FakeSocketRecord::Deliver(const std::string& bytes) {
    if (!live || !open) return;
    pending += bytes;
    if (!paused && live->DataAvailable) live->DataAvailable();
}
inline void FakeSocketRecord::DeliverWaiting() {
    if (!live || !open || paused || pending.empty()) return;
    if (live->DataAvailable) live->DataAvailable();
}
inline void FakeSocketRecord::DeliverBeforeClose(const std::string& bytes) {
    if (!live || !open) return;
    pending += bytes;
    if (live->DataAvailable) live->DataAvailable();
}
inline void FakeSocketRecord::RaiseError(int64_t number, const std::string& message) {
    if (!live || !open) return;
    if (live->Error) live->Error(number, message);
}

}  // namespace fakes
