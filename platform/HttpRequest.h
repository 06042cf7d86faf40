#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// One asynchronous HTTP(S) download; a new object for every request. The
// outcome arrives later, from the event loop and never from inside Send, as
// exactly one of the two events: ContentReceived for any reply with an HTTP
// status (a 404 included), Error for everything that ends without one (no
// connection, a TLS failure, the time-out, a body over the size bound).
// Destroying the object cancels a request still under way: no event follows.
class HttpRequest {
public:
    virtual ~HttpRequest() = default;

    // Sends the request once; a second call on the same object does nothing.
    // The time-out counts from now to the end of the whole reply.
    virtual void Send(const std::string& method, const std::string& url, double timeoutSeconds) = 0;

    // The URL the reply came from (after any redirect), its status and its
    // body, raw bytes.
    std::function<void(const std::string& url, int64_t status, const std::string& body)> ContentReceived;
    std::function<void(const std::string& message)> Error;
};

}  // namespace platform
