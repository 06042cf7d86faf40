/*
 * Reads the real clocks: steady_clock gives the monotonic microseconds, and the platform's
 * thread-safe local-time call gives the wall clock.
 */
#pragma once

#include <chrono>
#include <ctime>

#include "Clock.h"

namespace platform {

class SystemClock final : public Clock {
public:
    int64_t Microseconds() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    LocalDateTime LocalNow() override {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
#ifdef _WIN32
        localtime_s(&tm, &t);
#else
        localtime_r(&t, &tm);
#endif
        // tm counts years from 1900 and months from 0, so both are shifted here.
        return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    }
};

}  // namespace platform
