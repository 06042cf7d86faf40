#pragma once

#include <functional>

namespace platform {

// A repeating timer that fires on the thread that owns it (the event loop).
// It is created off; the owner sets the period and the action, then turns it on.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void SetPeriodMs(int ms) = 0;
    virtual int PeriodMs() const = 0;
    // On: fire every period from now on. Off: never fire until turned on again.
    virtual void SetRunning(bool running) = 0;
    virtual bool IsRunning() const = 0;
    virtual void SetAction(std::function<void()> action) = 0;
};

}  // namespace platform
