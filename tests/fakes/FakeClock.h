#pragma once

// A simulated clock with a timer queue: advancing it fires every timer that
// falls due, in time order, so minutes of engine time pass in microseconds.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Clock.h"
#include "platform/Timer.h"

namespace fakes {

class FakeTimer;

class FakeClock final : public platform::Clock {
public:
    int64_t Microseconds() override { return mNow; }
    platform::LocalDateTime LocalNow() override { return mLocal; }

    void SetLocalTime(platform::LocalDateTime t) { mLocal = t; }
    int64_t now() const { return mNow; }

    // Moves the clock forward by `us`, firing each due timer at its own due
    // time. Timers due at the same moment fire in the order they were created.
    void Advance(int64_t us);
    // Moves to an absolute reading (never backwards).
    void AdvanceTo(int64_t when) { Advance(when - mNow); }

    std::unique_ptr<FakeTimer> NewTimer();

private:
    friend class FakeTimer;
    void Register(FakeTimer* t) { mTimers.push_back(t); }
    void Unregister(FakeTimer* t) { mTimers.erase(std::remove(mTimers.begin(), mTimers.end(), t), mTimers.end()); }

    int64_t mNow = 1'000'000'000;  // an arbitrary non-zero start, as a real monotonic clock has
    platform::LocalDateTime mLocal{2026, 12, 12, 12, 0, 0};
    std::vector<FakeTimer*> mTimers;  // creation order
};

class FakeTimer final : public platform::Timer {
public:
    explicit FakeTimer(FakeClock& clock) : mClock(clock) { mClock.Register(this); }
    ~FakeTimer() override { mClock.Unregister(this); }

    void SetPeriodMs(int ms) override {
        mPeriodMs = ms;
        if (mRunning) mDue = mClock.now() + Period();
    }
    int PeriodMs() const override { return mPeriodMs; }
    void SetRunning(bool running) override {
        if (running && !mRunning) mDue = mClock.now() + Period();
        mRunning = running;
    }
    bool IsRunning() const override { return mRunning; }
    void SetAction(std::function<void()> action) override { mAction = std::move(action); }

    int fireCount() const { return mFires; }
    // Runs the action now, as if the period had passed.
    void Fire() {
        ++mFires;
        if (mAction) mAction();
    }

private:
    friend class FakeClock;
    int64_t Period() const { return std::max<int64_t>(1, int64_t(mPeriodMs) * 1000); }

    FakeClock& mClock;
    int mPeriodMs = 0;
    bool mRunning = false;
    int64_t mDue = 0;
    int mFires = 0;
    std::function<void()> mAction;
};

inline std::unique_ptr<FakeTimer> FakeClock::NewTimer() { return std::make_unique<FakeTimer>(*this); }

inline void FakeClock::Advance(int64_t us) {
    const int64_t target = mNow + std::max<int64_t>(0, us);
    for (;;) {
        FakeTimer* next = nullptr;
        for (FakeTimer* t : mTimers)
            if (t->mRunning && t->mDue <= target && (!next || t->mDue < next->mDue)) next = t;
        if (!next) break;
        mNow = std::max(mNow, next->mDue);
        next->mDue += next->Period();
        next->Fire();  // may create, stop or destroy timers, this one included
    }
    mNow = target;
}

}  // namespace fakes
