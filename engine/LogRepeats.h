#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// What a log line is about, for the lines that report a state: the log's
// newest line on each of these must say what is true now.
enum class LogTopic { None, Output, Air, Connection, Count };

// What a state line says of its topic. Neutral lines are about the topic but
// change nothing (a redirect on the way to a connection, say).
enum class LogState { Neutral, Up, Down };

// Keeps one event that recurs from filling the log file, whatever a server
// or a device does, without ever making the log state a wrong present.
//
// - A line that changes the state of its topic (the output lost, dead air, a
//   connection made or failed) is logged when it happens, every time. Just
//   before it come the counts still open for that topic, so that every count
//   stands before the change that ended what it counted.
// - Any other line is logged the first time; the same text again within the
//   minute that follows is only counted, and the count is logged when that
//   minute is over, as "<text> (repeated N times)". While the repeats go on,
//   that makes one line a minute; a minute without one ends the run, and the
//   next is logged when it happens again.
// - A line an operator's request asks for is logged at once, and counts as
//   the topic's news like any other.
//
// A state can change only as fast as the world lets it (a reconnect takes
// 5 s, the air needs a 2.5 s pre-roll, a reopened output 3 s of playing), so
// logging every change still keeps the log readable; what repeats within one
// state is what is summed up.
class LogRepeats {
public:
    static constexpr int64_t kWindowUs = 60'000'000;
    // More texts than this with runs open at once: the oldest run is summed up early.
    static constexpr size_t kMaxRuns = 32;

    // Appends to `out` what is to be logged now for `message` at clock
    // reading `now` (microseconds): the summaries that have fallen due, then
    // the message itself unless it only repeats what the log already says.
    void Add(const std::string& message, int64_t now, std::vector<std::string>& out) {
        Add(message, LogTopic::None, LogState::Neutral, false, now, out);
    }
    // `always`: an answer to the operator, logged whatever it repeats.
    void Add(const std::string& message, LogTopic topic, LogState state, bool always, int64_t now,
             std::vector<std::string>& out);
    // Appends the summaries due by `now`; every open count when `all`.
    void Flush(int64_t now, bool all, std::vector<std::string>& out);
    // True when Flush(now, false, ...) has something to do.
    bool Due(int64_t now) const { return !mRuns.empty() && now >= mNextDue; }

private:
    struct Run {
        std::string text;
        LogTopic topic;
        int64_t since;    // when its current minute began
        int64_t repeats;  // counted in that minute, not yet logged
    };
    static std::string Summary(const Run& run);
    void UpdateNextDue();
    // Logs and forgets the open counts of `topic`, oldest first.
    void CloseTopic(LogTopic topic, std::vector<std::string>& out);

    std::vector<Run> mRuns;  // oldest first
    int64_t mNextDue = 0;
    // The state each topic's newest logged line gave it; Neutral: none yet.
    std::array<LogState, size_t(LogTopic::Count)> mStates{};
};

}  // namespace engine
