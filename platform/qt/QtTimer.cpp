/*
 * Wraps a precise, repeating QTimer whose timeout runs the action kept in a shared slot; the
 * destructor stops and disconnects it, then leaves deletion to the event loop.
 */
#include "QtTimer.h"

#include <QTimer>
#include <algorithm>

namespace platform {

QtTimer::QtTimer() : mTimer(new QTimer()) {
    mTimer->setTimerType(Qt::PreciseTimer);
    mTimer->setSingleShot(false);
    QObject::connect(mTimer, &QTimer::timeout, mTimer, [this] {
        const auto action = mAction;
        if (*action) (*action)();
    });
}

QtTimer::~QtTimer() {
    mTimer->stop();
    // Cut before deletion, so a timeout the QTimer emits before deleteLater takes effect can't
    // reach this destroyed object through the captured this.
    QObject::disconnect(mTimer, nullptr, nullptr, nullptr);
    // Later: this may be running inside the timer's own timeout signal.
    mTimer->deleteLater();
}

void QtTimer::SetPeriodMs(int ms) {
    mPeriodMs = ms;
    // Negative periods become 0, so the QTimer fires on every event-loop pass, while PeriodMs
    // still reports the value given: -5 gives interval 0 and PeriodMs -5.
    mTimer->setInterval(std::max(0, ms));
}

void QtTimer::SetRunning(bool running) {
    if (!running)
        mTimer->stop();
    else if (!mTimer->isActive())
        mTimer->start();
}

bool QtTimer::IsRunning() const { return mTimer->isActive(); }

void QtTimer::SetAction(std::function<void()> action) {
    mAction = std::make_shared<std::function<void()>>(std::move(action));
}

}  // namespace platform
