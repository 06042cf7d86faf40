#include "QtHttpRequest.h"

#include <cmath>
#include <limits>

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QTimer>
#include <QUrl>

namespace platform {

QtHttpRequest::QtHttpRequest(int64_t maxBodyBytes) : mMaxBodyBytes(maxBodyBytes) {}

QtHttpRequest::~QtHttpRequest() {
    *mAlive = false;
    Stop();
    if (mManager) mManager->deleteLater();
}

void QtHttpRequest::Send(const std::string& method, const std::string& url, double timeoutSeconds) {
    if (mSent) return;
    mSent = true;
    mManager = new QNetworkAccessManager();
    mContext = new QObject(mManager);
    mTimer = new QTimer(mManager);
    mTimer->setSingleShot(true);

    const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    if (!target.isValid() || target.isRelative() || method.empty()) {
        // Reported from the event loop, like every other outcome.
        const std::string message = "Invalid request: " + method + " " + url;
        QMetaObject::invokeMethod(
            mContext, [this, alive = mAlive, message] {
                if (*alive && !mDone) RaiseError(message);
            },
            Qt::QueuedConnection);
        return;
    }

    QNetworkRequest request(target);
    if (method == "GET")
        mReply = mManager->get(request);
    else
        mReply = mManager->sendCustomRequest(request, QByteArray::fromStdString(method));
    QObject::connect(mReply, &QNetworkReply::readyRead, mContext, [this] { Take(); });
    QObject::connect(mReply, &QNetworkReply::finished, mContext, [this] { Finished(); });

    mTimeoutText = "The request timed out after " + QString::number(timeoutSeconds).toStdString() + " s";
    QObject::connect(mTimer, &QTimer::timeout, mContext, [this] { RaiseError(mTimeoutText); });
    const double ms = std::ceil(std::max(0.0, timeoutSeconds) * 1000.0);
    mTimer->start(ms >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(ms));
}

bool QtHttpRequest::Take() {
    if (mDone || !mReply) return false;
    mBody += mReply->readAll();
    if (mBody.size() <= mMaxBodyBytes) return true;
    // Nothing of this object may be touched after the report: its handler may destroy it.
    RaiseError("The reply is larger than " + std::to_string(mMaxBodyBytes) + " bytes; it was not read");
    return false;
}

void QtHttpRequest::Finished() {
    if (!Take()) return;
    const QVariant status = mReply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = mReply->error();
    // A reply that had a status line and then broke off (a network-level
    // error) is no content: what came of its body may be cut short.
    const bool networkFailure = error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
    if (!status.isValid() || networkFailure) {
        RaiseError(mReply->errorString().toStdString());
        return;
    }
    const std::string url = mReply->url().toString().toStdString();
    const std::string body(mBody.constData(), size_t(mBody.size()));
    mBody.clear();
    Stop();
    // A copy: the handler may destroy this object.
    auto handler = ContentReceived;
    if (handler) handler(url, status.toLongLong(), body);
}

void QtHttpRequest::Stop() {
    mDone = true;
    if (mTimer) mTimer->stop();
    if (!mReply) return;
    // Ours disconnected first, as abort() emits signals on the spot (Qt's own
    // connections stay: they carry the abort to the connection).
    QObject::disconnect(mReply, nullptr, mContext, nullptr);
    mReply->abort();
    mReply->deleteLater();
    mReply = nullptr;
}

void QtHttpRequest::RaiseError(const std::string& message) {
    Stop();
    mBody.clear();
    auto handler = Error;
    if (handler) handler(message);
}

}  // namespace platform
