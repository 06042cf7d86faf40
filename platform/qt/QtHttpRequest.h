#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QByteArray>

#include "platform/HttpRequest.h"

class QNetworkAccessManager;
class QNetworkReply;
class QObject;
class QTimer;

namespace platform {

// HttpRequest over Qt Network, for the thread that runs the Qt event loop:
// HTTP and HTTPS (Qt's TLS back end), redirects followed as Qt follows them
// (never from HTTPS down to HTTP), the time-out over the whole exchange.
//
// A reply whose body grows past `maxBodyBytes` is abandoned with an Error, so
// a wrong or hostile page can't fill the memory. Errors carry Qt's own text,
// or one of this class's for the time-out and the size bound.
//
// The object may be destroyed at any moment, inside its own event handlers
// too; a request still under way is then aborted and reports nothing.
class QtHttpRequest final : public HttpRequest {
public:
    static constexpr int64_t kDefaultMaxBodyBytes = int64_t(4) << 20;  // 4 MiB

    explicit QtHttpRequest(int64_t maxBodyBytes = kDefaultMaxBodyBytes);
    ~QtHttpRequest() override;
    QtHttpRequest(const QtHttpRequest&) = delete;
    QtHttpRequest& operator=(const QtHttpRequest&) = delete;

    void Send(const std::string& method, const std::string& url, double timeoutSeconds) override;

private:
    // Reads what has come; false when the request is over (perhaps by this call).
    bool Take();
    void Finished();
    void Stop();
    void RaiseError(const std::string& message);

    const int64_t mMaxBodyBytes;
    bool mSent = false;
    bool mDone = false;
    // Qt's objects are deleted later, never inside their own signals; the
    // reply, the timer and the context are children of the manager.
    QNetworkAccessManager* mManager = nullptr;
    QObject* mContext = nullptr;  // the receiver of this object's own connections
    QNetworkReply* mReply = nullptr;
    QTimer* mTimer = nullptr;
    QByteArray mBody;
    std::string mTimeoutText;
    // Cleared when the object goes: a queued report then does nothing.
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};

}  // namespace platform
