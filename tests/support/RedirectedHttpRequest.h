#pragma once

// An HTTP request that goes to another address than the one its owner asks
// for: the window asks for the network's playlist page, and a test or a tool
// serves it from 127.0.0.1. Everything else is the wrapped request's own.

#include <memory>
#include <string>
#include <utility>

#include "platform/HttpRequest.h"

namespace support {

class RedirectedHttpRequest final : public platform::HttpRequest {
public:
    RedirectedHttpRequest(std::unique_ptr<platform::HttpRequest> inner, std::string url)
        : mInner(std::move(inner)), mUrl(std::move(url)) {
        // Copies of the handlers: either may destroy this request.
        mInner->ContentReceived = [this](const std::string& url, int64_t status, const std::string& body) {
            auto handler = ContentReceived;
            if (handler) handler(url, status, body);
        };
        mInner->Error = [this](const std::string& message) {
            auto handler = Error;
            if (handler) handler(message);
        };
    }

    void Send(const std::string& method, const std::string& url, double timeoutSeconds) override {
        requestedUrl = url;
        mInner->Send(method, mUrl, timeoutSeconds);
    }

    std::string requestedUrl;  // what the owner asked for

private:
    std::unique_ptr<platform::HttpRequest> mInner;
    std::string mUrl;
};

}  // namespace support
