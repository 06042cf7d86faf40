#pragma once

#include <functional>
#include <memory>

#include "platform/Timer.h"

class QTimer;

namespace platform {

// Timer over a precise, repeating QTimer on the thread that creates it. It may
// be stopped, changed or destroyed from inside its own action.
class QtTimer final : public Timer {
public:
    QtTimer();
    ~QtTimer() override;
    QtTimer(const QtTimer&) = delete;
    QtTimer& operator=(const QtTimer&) = delete;

    // A running timer starts its period again from now, as a new period does.
    void SetPeriodMs(int ms) override;
    int PeriodMs() const override { return mPeriodMs; }
    // Turning on a timer that is already on changes nothing.
    void SetRunning(bool running) override;
    bool IsRunning() const override;
    void SetAction(std::function<void()> action) override;

private:
    QTimer* mTimer;
    int mPeriodMs = 0;
    // Held by the call in progress too, so that replacing the action or
    // destroying the timer from inside it leaves the running one intact.
    std::shared_ptr<std::function<void()>> mAction = std::make_shared<std::function<void()>>();
};

}  // namespace platform
