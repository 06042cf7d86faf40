#pragma once

// A fake HTTP request. The test plays the server: it answers a request with
// content or an error; the record keeps what the owner sent and outlives the
// request, and answering a request that is gone does nothing, as with a real
// one that was cancelled.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/HttpRequest.h"

namespace fakes {

class FakeHttpRequest;

struct FakeHttpRecord {
    std::string method;
    std::string url;
    double timeoutSeconds = 0;
    int sends = 0;
    FakeHttpRequest* live = nullptr;

    // The server's side; a no-op once the request is gone or was never sent.
    void Answer(int64_t status, const std::string& body);
    void Fail(const std::string& message);
};

class FakeHttpRequest final : public platform::HttpRequest {
public:
    explicit FakeHttpRequest(std::shared_ptr<FakeHttpRecord> rec) : mRec(std::move(rec)) { mRec->live = this; }
    ~FakeHttpRequest() override { mRec->live = nullptr; }

    void Send(const std::string& method, const std::string& url, double timeoutSeconds) override {
        mRec->method = method;
        mRec->url = url;
        mRec->timeoutSeconds = timeoutSeconds;
        ++mRec->sends;
    }

private:
    std::shared_ptr<FakeHttpRecord> mRec;
};

inline void FakeHttpRecord::Answer(int64_t status, const std::string& body) {
    if (!live || sends == 0) return;
    auto handler = live->ContentReceived;
    if (handler) handler(url, status, body);
}

inline void FakeHttpRecord::Fail(const std::string& message) {
    if (!live || sends == 0) return;
    auto handler = live->Error;
    if (handler) handler(message);
}

}  // namespace fakes
