#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// Keeps one event that recurs from filling the log file, whatever a server
// does. The first line of a text is logged when it happens; the same text
// again within the next minute is only counted, and the count is logged when
// that minute is over, as "<text> (repeated N times)". While the repeats go
// on, that makes one line a minute; a minute without one ends the run, and
// the next is logged when it happens again. Lines of different texts don't
// hold each other back, so a distinct event is never delayed.
class LogRepeats {
public:
    static constexpr int64_t kWindowUs = 60'000'000;
    // More texts than this with runs open at once: the oldest run is summed up early.
    static constexpr size_t kMaxRuns = 32;

    // Appends to `out` what is to be logged now for `message` at clock reading
    // `now` (microseconds): the summaries that have fallen due, then the
    // message itself unless it repeats a text logged within the last minute.
    void Add(const std::string& message, int64_t now, std::vector<std::string>& out);
    // Appends the summaries due by `now`; every open count when `all`.
    void Flush(int64_t now, bool all, std::vector<std::string>& out);
    // True when Flush(now, false, ...) has something to do.
    bool Due(int64_t now) const { return !mRuns.empty() && now >= mNextDue; }

private:
    struct Run {
        std::string text;
        int64_t since;    // when its current minute began
        int64_t repeats;  // counted in that minute, not yet logged
    };
    static std::string Summary(const Run& run);
    void UpdateNextDue();

    std::vector<Run> mRuns;  // oldest first
    int64_t mNextDue = 0;
};

}  // namespace engine
