#pragma once

#include <cstdint>

namespace platform {

// A broken-down local date and time, as the operator's wall clock shows it.
struct LocalDateTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..59
};

// Time as the engine and the window see it. The monotonic reading drives every
// deadline and watchdog; the local time is only for log lines and the daily
// schedule of the clock timer.
class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic microseconds; only differences between readings mean anything.
    virtual int64_t Microseconds() = 0;
    virtual LocalDateTime LocalNow() = 0;
};

}  // namespace platform
