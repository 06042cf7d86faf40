#include "engine/LogRepeats.h"

#include <algorithm>

namespace engine {

std::string LogRepeats::Summary(const Run& run) {
    return run.text + " (repeated " + std::to_string(run.repeats) + (run.repeats == 1 ? " time)" : " times)");
}

void LogRepeats::UpdateNextDue() {
    mNextDue = INT64_MAX;
    for (const Run& run : mRuns) mNextDue = std::min(mNextDue, run.since + kWindowUs);
}

void LogRepeats::Flush(int64_t now, bool all, std::vector<std::string>& out) {
    if (!all && !Due(now)) return;
    std::vector<Run> open;
    for (Run& run : mRuns) {
        if (!all && now < run.since + kWindowUs) {
            open.push_back(std::move(run));
            continue;
        }
        if (run.repeats == 0) continue;  // a quiet minute ends the run
        out.push_back(Summary(run));
        if (all) continue;
        // Still repeating: a new minute of counting.
        run.since = now;
        run.repeats = 0;
        open.push_back(std::move(run));
    }
    mRuns = std::move(open);
    UpdateNextDue();
}

void LogRepeats::CloseTopic(LogTopic topic, std::vector<std::string>& out) {
    std::vector<Run> open;
    for (Run& run : mRuns) {
        if (run.topic != topic)
            open.push_back(std::move(run));
        else if (run.repeats > 0)
            out.push_back(Summary(run));
    }
    mRuns = std::move(open);
    UpdateNextDue();
}

void LogRepeats::Add(const std::string& message, LogTopic topic, LogState state, bool always, int64_t now,
                     std::vector<std::string>& out) {
    Flush(now, false, out);
    LogState* topicState = topic == LogTopic::None ? nullptr : &mStates[size_t(topic)];
    const bool changes = topicState && state != LogState::Neutral && state != *topicState;
    if (changes) {
        // What was counted belongs to the state this line ends: it goes
        // first, and the new state's repeats are counted afresh.
        CloseTopic(topic, out);
        *topicState = state;
    } else if (!always) {
        for (Run& run : mRuns) {
            if (run.text != message) continue;
            ++run.repeats;
            return;
        }
    }
    // A line logged whatever it repeats starts no count of its own.
    if (always) {
        out.push_back(message);
        return;
    }
    if (mRuns.size() >= kMaxRuns) {
        if (mRuns.front().repeats > 0) out.push_back(Summary(mRuns.front()));
        mRuns.erase(mRuns.begin());
    }
    mRuns.push_back(Run{message, topic, now, 0});
    UpdateNextDue();
    out.push_back(message);
}

}  // namespace engine
