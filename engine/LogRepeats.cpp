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

void LogRepeats::Add(const std::string& message, int64_t now, std::vector<std::string>& out) {
    Flush(now, false, out);
    for (Run& run : mRuns) {
        if (run.text == message) {
            ++run.repeats;
            return;
        }
    }
    if (mRuns.size() >= kMaxRuns) {
        if (mRuns.front().repeats > 0) out.push_back(Summary(mRuns.front()));
        mRuns.erase(mRuns.begin());
    }
    mRuns.push_back(Run{message, now, 0});
    UpdateNextDue();
    out.push_back(message);
}

}  // namespace engine
