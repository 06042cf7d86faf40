#pragma once

// The clock timer's view of local time: which wall-clock minutes a tick
// answers for, and which of its timed actions are due. A 60 s timer does not
// land once in every minute: it comes late, an early and a late tick share a
// minute, and the wall clock gets stepped under it. The actions therefore go
// by the minutes each tick covers and remember the minute they last acted on.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/Clock.h"

namespace app {

// The local wall-clock minute as one number (minutes since 1970-01-01 00:00 in
// local time). The hour the clock repeats at the end of summer time repeats
// its numbers too.
inline int64_t MinuteNumber(const platform::LocalDateTime& t) {
    const std::chrono::sys_days date = std::chrono::year{t.year} / std::chrono::month{unsigned(t.month)} /
                                       std::chrono::day{unsigned(t.day)};
    return int64_t(date.time_since_epoch().count()) * 1440 + int64_t(t.hour) * 60 + t.minute;
}

// The run of minutes one tick answers for, first to last, both included.
struct MinuteSpan {
    int64_t first = 0;
    int64_t last = 0;
};

// Tells each tick which minutes it covers: its own, and, when the clock has
// moved on by more than a minute since the previous tick (a late or lost tick,
// the clock stepped forward a little), the minutes in between, up to
// kCatchUpMinutes back. A longer gap (the machine slept, the clock was moved
// by hours) is not made up: an action then waits for its next due minute
// rather than running at an hour nobody expects. After the clock went back,
// a tick covers its own minute only.
class ClockMinutes {
public:
    static constexpr int64_t kCatchUpMinutes = 5;

    MinuteSpan Tick(const platform::LocalDateTime& now) {
        const int64_t minute = MinuteNumber(now);
        int64_t first = minute;
        if (mPrevious && *mPrevious < minute) first = std::max(*mPrevious + 1, minute - kCatchUpMinutes);
        mPrevious = minute;
        return {first, minute};
    }

private:
    std::optional<int64_t> mPrevious;
};

// An action due in one minute of every period (minute 40 of each hour, 04:59
// of each day), run at most once for each due minute: a second tick in that
// minute, or the clock stepped back over it, doesn't run it again.
class DueMinute {
public:
    DueMinute(int64_t periodMinutes, int64_t offsetMinutes) : mPeriod(periodMinutes), mOffset(offsetMinutes) {}

    // Whether the action is to run for this span: it holds a due minute the
    // action hasn't run for. That minute then counts as done. Of two due
    // minutes in one span only the later counts, so the action runs once.
    bool Take(const MinuteSpan& span) {
        const int64_t sinceDue = ((span.last - mOffset) % mPeriod + mPeriod) % mPeriod;
        const int64_t due = span.last - sinceDue;
        if (due < span.first || due == mDone) return false;
        mDone = due;
        return true;
    }

private:
    int64_t mPeriod;
    int64_t mOffset;
    std::optional<int64_t> mDone;
};

}  // namespace app
