// The log's repeat summariser: a recurring line can't fill the log file, and
// a distinct line is never held back.

#include <gtest/gtest.h>

#include "engine/LogRepeats.h"

using engine::LogRepeats;

namespace {
// Add and Flush take times at a million ticks per second, so a step at 60 s is passed as
// 60,000,000.
constexpr int64_t kSecond = 1'000'000;

// One step of a table: a message at a time (empty: a flush only).
struct Step {
    // Scaled by kSecond before each call, so the tables can stay in whole seconds.
    int64_t at;                       // seconds
    std::string message;              // empty: Flush(at, false)
    // Exactly what that one step appends, in order; an empty list means the step must emit
    // nothing.
    std::vector<std::string> logged;  // what comes out of the step
};
}  // namespace

// In the run case, A at 0 s is logged and the repeats at 5 s and 10 s are only counted. A flush at
// 59 s emits nothing because the minute is not over. At 60 s the flush emits "A (repeated 2
// times)" and starts a new minute, which the A at 61 s counts into.
TEST(LogRepeats, FirstLineAtOnceRepeatsSummedUpOnceAMinute) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"distinct lines pass as they come",
         {{0, "A", {"A"}}, {1, "B", {"B"}}, {2, "C", {"C"}}, {70, "", {}}}},
        {"a run: the first, then one summary a minute",
         {{0, "A", {"A"}}, {5, "A", {}}, {10, "A", {}}, {59, "", {}}, {60, "", {"A (repeated 2 times)"}},
          {61, "A", {}}, {120, "", {"A (repeated 1 time)"}}}},
        {"a quiet minute ends the run: the next is logged again",
         {{0, "A", {"A"}}, {30, "A", {}}, {60, "", {"A (repeated 1 time)"}}, {120, "", {}}, {121, "A", {"A"}}}},
        {"interleaved lines are each summed up on their own",
         {{0, "dry", {"dry"}}, {3, "back", {"back"}}, {30, "dry", {}}, {33, "back", {}},
          {61, "C", {"dry (repeated 1 time)", "C"}}, {63, "", {"back (repeated 1 time)"}}}},
        {"a line at the end of the minute falls due first, then counts in the next",
         {{0, "A", {"A"}}, {1, "A", {}}, {60, "A", {"A (repeated 1 time)"}}, {120, "", {"A (repeated 1 time)"}}}},
        {"the same words with another figure are another line",
         {{0, "Tone cue detected 1.0 s before air", {"Tone cue detected 1.0 s before air"}},
          {1, "Tone cue detected 2.0 s before air", {"Tone cue detected 2.0 s before air"}}}},
    };
    for (const Case& c : cases) {
        // Names the failing case in any assertion message below.
        SCOPED_TRACE(c.name);
        // A fresh summariser for each case, so no run or count carries over from the case before.
        LogRepeats repeats;
        for (const Step& step : c.steps) {
            // Names the failing step inside the case.
            SCOPED_TRACE("at " + std::to_string(step.at) + " s: " + step.message);
            // A fresh vector for each step, so each comparison sees only that step's output.
            std::vector<std::string> out;
            // An empty message stands for a non-final flush at that time, as the Step fields say.
            if (step.message.empty())
                repeats.Flush(step.at * kSecond, false, out);
            else
                repeats.Add(step.message, step.at * kSecond, out);
            EXPECT_EQ(out, step.logged);
        }
    }
}

// Only A has a repeat, so only A is summed up; B was seen once and needs no summary.
TEST(LogRepeats, AFinalFlushSumsUpEveryOpenCountAndForgetsTheRuns) {
    LogRepeats repeats;
    std::vector<std::string> out;
    repeats.Add("A", 0, out);
    repeats.Add("B", 0, out);
    repeats.Add("A", kSecond, out);
    // Drops the first-time lines "A" and "B", so only what the flush emits is compared.
    out.clear();
    repeats.Flush(2 * kSecond, true, out);
    EXPECT_EQ(out, std::vector<std::string>{"A (repeated 1 time)"});
    // Nothing is left pending even at the latest possible time, so the runs were forgotten.
    EXPECT_FALSE(repeats.Due(INT64_MAX));
    out.clear();
    repeats.Add("A", 3 * kSecond, out);
    // With its run forgotten, A counts as a new line and is logged at once.
    EXPECT_EQ(out, std::vector<std::string>{"A"});
}

// These times are raw ticks and are not scaled by kSecond, so all 10,002 lines fall within one
// minute.
TEST(LogRepeats, ARunPushedOutByManyOtherLinesIsSummedUpThen) {
    LogRepeats repeats;
    std::vector<std::string> out;
    // Each line its own, all within one minute, one of them repeating.
    repeats.Add("R", 0, out);
    repeats.Add("R", 1, out);
    // No line repeats, so every line starts its own run and is logged.
    for (int i = 0; i < 10'000; ++i) repeats.Add("line " + std::to_string(i), 2 + i, out);
    // Every distinct line came out; only the newest runs are kept, and the
    // open count went out when its run was pushed out.
    ASSERT_EQ(out.size(), 1u + 10'000u + 1u);
    const size_t pushedOut = 1 + LogRepeats::kMaxRuns - 1;
    EXPECT_EQ(out[pushedOut], "R (repeated 1 time)");
    EXPECT_EQ(out[pushedOut + 1], "line " + std::to_string(LogRepeats::kMaxRuns - 1));
}

// A line that changes its topic's state first emits the counts it ends, then is logged even if it
// repeats an earlier line. Lines with always set pass every time and do not touch another topic's
// count.
TEST(LogRepeats, AChangeOfStateIsLoggedEveryTimeAfterTheCountsItEnds) {
    using engine::LogState;
    using engine::LogTopic;
    struct StateStep {
        int64_t at;
        std::string message;
        LogTopic topic;
        LogState state;
        bool always;
        std::vector<std::string> logged;
    };
    // Short names that keep the table rows on one line each.
    const LogTopic out = LogTopic::Output, conn = LogTopic::Connection;
    const LogState up = LogState::Up, down = LogState::Down, neutral = LogState::Neutral;
    struct Case {
        const char* name;
        std::vector<StateStep> steps;
    } cases[] = {
        {"lost, back, lost again and down: the newest says down",
         {{0, "lost", out, down, false, {"lost"}},
          {5, "back", out, up, false, {"back"}},
          {20, "lost", out, down, false, {"lost"}},
          {60, "", out, neutral, false, {}}}},
        {"a failure between two connections is news",
         {{0, "Connected", conn, up, false, {"Connected"}},
          {1, "closed", conn, down, false, {"closed"}},
          {6, "Connected", conn, up, false, {"Connected"}},
          {7, "closed", conn, down, false, {"closed"}},
          {12, "Connected", conn, up, false, {"Connected"}}}},
        {"repeats within one state are counted, and the count stands before the change",
         {{0, "refused", conn, down, false, {"refused"}},
          {5, "refused", conn, down, false, {}},
          {10, "Redirected", conn, neutral, false, {"Redirected"}},
          {15, "refused", conn, down, false, {}},
          {20, "Connected", conn, up, false, {"refused (repeated 2 times)", "Connected"}},
          {90, "", conn, neutral, false, {}}}},
        {"a count still running when its minute ends is the present, and is logged",
         {{0, "refused", conn, down, false, {"refused"}},
          {30, "refused", conn, down, false, {}},
          {60, "", conn, neutral, false, {"refused (repeated 1 time)"}},
          {61, "Connected", conn, up, false, {"Connected"}}}},
        {"an operator's line neither flushes another topic's count nor hides its own",
         {{0, "refused", conn, down, false, {"refused"}},
          {5, "refused", conn, down, false, {}},
          {6, "Output error", out, down, true, {"Output error"}},
          {7, "Output error", out, down, true, {"Output error"}},
          {8, "Connected", conn, up, false, {"refused (repeated 1 time)", "Connected"}}}},
        {"topics keep their own states",
         {{0, "lost", out, down, false, {"lost"}},
          {1, "closed", conn, down, false, {"closed"}},
          {2, "lost", out, down, false, {}},
          {3, "Connected", conn, up, false, {"Connected"}},
          {4, "back", out, up, false, {"lost (repeated 1 time)", "back"}}}},
    };
    for (const Case& c : cases) {
        // Names the failing case in any assertion message below.
        SCOPED_TRACE(c.name);
        // A fresh summariser for each case, so topic states do not leak between cases.
        LogRepeats repeats;
        for (const StateStep& step : c.steps) {
            SCOPED_TRACE("at " + std::to_string(step.at) + " s: " + step.message);
            std::vector<std::string> out;
            if (step.message.empty())
                repeats.Flush(step.at * kSecond, false, out);
            else
                repeats.Add(step.message, step.topic, step.state, step.always, step.at * kSecond, out);
            // Each step's output is compared on its own, so the order of a summary and the line
            // that ended it is checked.
            EXPECT_EQ(out, step.logged);
        }
    }
}
