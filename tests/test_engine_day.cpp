// Twenty-four hours on the air, simulated: a live stream with a tone cue every
// few minutes, a dropped connection every ten minutes, a stall and a long
// silence now and then, and the daily 04:59 reset. Every block that goes to
// the output is checked against what the network sent, and the engine's
// memory is watched for growth.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <new>

#include "engine/MP3Decoder.h"
#include "fakes/FakeMpg123.h"
#include "support/EngineProbe.h"

// Live heap, counted for this whole test program.
namespace {
std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gLiveBlocks{0};
constexpr size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* operator new(size_t size) {
    void* p = std::malloc(size + kHeader);
    if (!p) throw std::bad_alloc();
    *static_cast<size_t*>(p) = size;
    gLiveBytes += int64_t(size);
    ++gLiveBlocks;
    return static_cast<char*>(p) + kHeader;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - kHeader;
    gLiveBytes -= int64_t(*reinterpret_cast<size_t*>(base));
    --gLiveBlocks;
    std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using engine::Radevazavidor;

constexpr int64_t kRate = 44'100;
constexpr int64_t kChunk = 4'410;  // the network sends 100 ms at a time, in real time
constexpr int64_t kChunkUs = 100'000;
constexpr int64_t kMinuteChunks = 600;
constexpr int64_t kHourChunks = 60 * kMinuteChunks;
constexpr int64_t kDayChunks = 24 * kHourChunks;

// What the network broadcasts in each 100 ms chunk of the day.
enum class Content { Program, Silence, Tone };

struct Schedule {
    // Chunk numbers, counted from midnight local time.
    static bool IsCue(int64_t c) { return c % (5 * kMinuteChunks) == 70; }  // 1 min 10 s past every fifth minute
    static bool IsSecondCue(int64_t c) {  // once an hour a second cue while the first one's ID plays
        return c % kHourChunks == 70 + 30;
    }
    static bool IsDrop(int64_t c) { return c % (10 * kMinuteChunks) == 400; }  // 6 min 40 s past every tenth minute
    static bool IsStall(int64_t c) { return c % (2 * kHourChunks) == 2000; }  // 33 min 20 s past every second hour
    static bool InSilence(int64_t c) {  // 40 s, from 1 h 23 min 50 s past every third hour
        const int64_t at = c % (3 * kHourChunks) - (kHourChunks + 23 * kMinuteChunks + 500);
        return at >= 0 && at < 400;
    }
    static bool IsDailyReset(int64_t c) { return c % kDayChunks == 4 * kHourChunks + 59 * kMinuteChunks; }

    static Content Of(int64_t c) {
        if (InSilence(c)) return Content::Silence;
        // A cue: 1 s of silence, 0.5 s of tone from the cue's chunk on, 1 s of silence.
        for (int64_t start = c - 14; start <= c + 10; ++start) {
            if (!IsCue(start) && !IsSecondCue(start)) continue;
            const int64_t into = c - start;
            if (into >= -10 && into < 0) return Content::Silence;
            if (into >= 0 && into < 5) return Content::Tone;
            if (into >= 5 && into < 15) return Content::Silence;
        }
        return Content::Program;
    }
};

// The samples of each kind of chunk, made once: program audio is a loud
// pseudo-random signal that repeats every 97 chunks.
struct Signals {
    static constexpr int64_t kProgramChunks = 97;
    std::vector<float> program, tone, silence;
    Signals() : program(size_t(kProgramChunks * kChunk)), tone(size_t(kChunk)), silence(size_t(kChunk), 0.0f) {
        uint32_t x = 12345;
        for (float& v : program) {
            x = x * 1664525u + 1013904223u;
            v = float(int32_t(x >> 8) - (1 << 23)) / float(1 << 23) * 0.3f;
        }
        // 4,410 samples hold five whole 50 Hz periods, so every tone chunk is the same.
        for (int64_t i = 0; i < kChunk; ++i) tone[size_t(i)] = float(0.5 * std::sin(2 * M_PI * 50.0 * double(i) / kRate));
    }
    const float* Chunk(int64_t c) const {
        switch (Schedule::Of(c)) {
            case Content::Silence: return silence.data();
            case Content::Tone: return tone.data();
            default: return program.data() + size_t((c % kProgramChunks) * kChunk);
        }
    }
};

struct Counts {
    std::map<std::string, int64_t> byMessage;  // fixed texts; the cue lines are counted by their start
    int64_t cuesBeforeAir = 0;
    int64_t unexpected = 0;
    std::string firstUnexpected;
};

}  // namespace

TEST(SimulatedDay, TwentyFourHoursOnTheAir) {
    const Signals signals;
    testing_support::EngineHarness h;
    fakes::FakeMpg123 mpg123{h.services.loader, engine::MP3Decoder::LibraryFileName()};
    mpg123.recordCalls = false;
    h.services.audio.recordCalls = false;
    auto& clock = h.services.fakeClock;

    Counts counts;
    h.log.clear();
    const std::vector<std::string> known = {"Connected (HTTP/1.0 200 OK)",
                                            "Server closed the connection; reconnecting in 5 seconds",
                                            "No stream data for 15 seconds, restarting stream",
                                            "Silent for 30 seconds, restarting stream",
                                            "Daily 4:59 AM local time stream reset",
                                            "Played Station ID (Auto Tone)",
                                            "Returned to VEK Stream",
                                            "Tone cue ignored, Station ID already playing",
                                            "Stream ran dry: dead air until 2.5 s of audio are buffered",
                                            "Stream audio back on the air"};
    for (const auto& k : known) counts.byMessage[k] = 0;
    h.engine->Log = [&](const std::string& line) {
        // A summary line stands for its count of repeats.
        std::string m = line;
        int64_t times = 1;
        if (const size_t at = m.rfind(" (repeated "); at != std::string::npos && m.back() == ')') {
            times = std::stoll(m.substr(at + 11));
            m.resize(at);
        }
        auto it = counts.byMessage.find(m);
        if (it != counts.byMessage.end()) {
            it->second += times;
        } else if (const std::string tail = " s before air";
                   m.rfind("Tone cue detected ", 0) == 0 && m.size() > tail.size() &&
                   m.compare(m.size() - tail.size(), tail.size(), tail) == 0) {
            ++counts.cuesBeforeAir;
        } else if (counts.unexpected++ == 0) {
            counts.firstUnexpected = m;
        }
    };
    h.engine->IDFinished = nullptr;
    h.engine->IDSamples = testing_support::MakeID(3 * kRate);

    // Where each delivered chunk went in the engine's timeline: its first
    // absolute position and the chunk number.
    std::deque<std::pair<int64_t, int64_t>> delivered;
    int64_t mismatches = 0, airPastLive = 0, blocks = 0, idSamplesAired = 0;

    const int64_t t0 = clock.now();
    h.engine->Start("http://radio.test:8000/listen", -1);
    auto* out = h.out();
    out->keepBlocks = false;
    out->onBlock = [&](std::span<const float> left, std::span<const float> right) {
        ++blocks;
        const int64_t start = h.probe.sent();
        if (start + int64_t(left.size()) > h.probe.written()) ++airPastLive;
        if (left.size() != right.size() || !std::equal(left.begin(), left.end(), right.begin())) ++mismatches;
        while (delivered.size() > 1 && delivered[1].first <= start) delivered.pop_front();
        const int64_t ss = h.probe.spliceStart(), se = h.probe.spliceEnd();
        const auto& id = h.probe.spliceID();
        // Walk the block in runs: inside the splice it carries the ID, then
        // silence; outside, the stream exactly as the network sent it.
        const int64_t end = start + int64_t(left.size());
        for (int64_t p = start; p < end;) {
            const float* got = left.data() + (p - start);
            if (ss >= 0 && p >= ss && p < se) {
                const int64_t runEnd = std::min(end, se);
                for (int64_t q = p; q < runEnd; ++q) {
                    const int64_t k = q - ss;
                    const bool inID = k < int64_t(id->size());
                    idSamplesAired += inID;
                    if (got[q - p] != (inID ? (*id)[size_t(k)] : 0.0f)) ++mismatches;
                }
                p = runEnd;
                continue;
            }
            size_t d = 0;
            while (d + 1 < delivered.size() && delivered[d + 1].first <= p) ++d;
            if (delivered.empty() || p < delivered[d].first || p >= delivered[d].first + kChunk) {
                ++mismatches;
                break;
            }
            int64_t runEnd = std::min(end, delivered[d].first + kChunk);
            if (ss >= 0 && ss > p) runEnd = std::min(runEnd, ss);
            const float* want = signals.Chunk(delivered[d].second) + (p - delivered[d].first);
            if (!std::equal(got, got + (runEnd - p), want)) ++mismatches;
            p = runEnd;
        }
    };

    // The output device plays one block every 50 ms.
    auto player = clock.NewTimer();
    player->SetPeriodMs(50);
    player->SetAction([&] { out->Play(1); });
    player->SetRunning(true);

    // The network: answers each new connection, sends the live chunk every
    // 100 ms, and now and then drops, stalls or goes silent.
    fakes::FakeSocketRecord* answered = nullptr;
    bool stalled = false;
    int64_t chunk = 0, connectionsAnswered = 0, drops = 0, stalls = 0, silences = 0, cues = 0, secondCues = 0,
            resets = 0;
    int64_t maxLookahead = 0, lookaheadOverLimit = 0;
    int64_t bytesAtHourOne = 0, blocksAtHourOne = 0;
    auto network = clock.NewTimer();
    network->SetPeriodMs(100);
    network->SetAction([&] {
        const int64_t c = chunk++;
        if (Schedule::IsDailyReset(c)) {  // what the window's clock timer does at 04:59
            h.engine->Reconnect("Daily 4:59 AM local time stream reset");
            ++resets;
        }
        fakes::FakeSocketRecord* current = h.services.lastSocket();
        if (current && current != answered && current->open && current->connects > 0) {
            current->RaiseConnected();
            current->Deliver("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
            answered = current;
            stalled = false;
            ++connectionsAnswered;
            // Keep only the socket in use: the records would otherwise pile up all day.
            h.services.sockets.erase(h.services.sockets.begin(), h.services.sockets.end() - 1);
        }
        if (Schedule::IsCue(c)) ++cues;
        if (Schedule::IsSecondCue(c)) ++secondCues;
        if (Schedule::InSilence(c) && !Schedule::InSilence(c - 1)) ++silences;
        if (answered && answered->open && Schedule::IsDrop(c)) {
            answered->RaiseError(102, "");
            ++drops;
        }
        if (Schedule::IsStall(c)) {
            stalled = true;
            ++stalls;
        }
        if (answered && answered->open && !stalled) {
            delivered.emplace_back(h.probe.written(), c);
            const float* s = signals.Chunk(c);
            answered->Deliver(std::string(reinterpret_cast<const char*>(s), size_t(kChunk) * sizeof(float)));
        }
        if (c == kHourChunks) {
            bytesAtHourOne = gLiveBytes;
            blocksAtHourOne = gLiveBlocks;
        }
    });
    network->SetRunning(true);

    // After every pump run: the air never passes live and the look-ahead keeps to the catch-up rules.
    auto checker = clock.NewTimer();
    checker->SetPeriodMs(20);
    checker->SetAction([&] {
        const int64_t lookahead = h.probe.written() - h.probe.sent();
        maxLookahead = std::max(maxLookahead, lookahead);
        if (lookahead < 0 || lookahead > Radevazavidor::kRingSamples - kRate ||
            (!h.engine->IDPlaying() && lookahead > 1'323'000 + kChunk))
            ++lookaheadOverLimit;
    });
    checker->SetRunning(true);

    clock.AdvanceTo(t0 + kDayChunks * kChunkUs);
    h.engine->Stop();

    EXPECT_EQ(counts.unexpected, 0) << "first: " << counts.firstUnexpected;
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(airPastLive, 0);
    EXPECT_EQ(lookaheadOverLimit, 0);

    // The gaps the outages left on the air are in the log, each with its end.
    EXPECT_GT(counts.byMessage["Stream ran dry: dead air until 2.5 s of audio are buffered"], 0);
    EXPECT_EQ(counts.byMessage["Stream audio back on the air"],
              counts.byMessage["Stream ran dry: dead air until 2.5 s of audio are buffered"]);

    // Every fault ended in the right restart, and every connection was answered.
    EXPECT_EQ(drops, 144);
    EXPECT_EQ(stalls, 12);
    EXPECT_EQ(silences, 8);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(counts.byMessage["Server closed the connection; reconnecting in 5 seconds"], drops);
    EXPECT_EQ(counts.byMessage["No stream data for 15 seconds, restarting stream"], stalls);
    EXPECT_EQ(counts.byMessage["Silent for 30 seconds, restarting stream"], silences);
    EXPECT_EQ(counts.byMessage["Daily 4:59 AM local time stream reset"], resets);
    EXPECT_EQ(counts.byMessage["Connected (HTTP/1.0 200 OK)"], connectionsAnswered);
    EXPECT_EQ(connectionsAnswered, 1 + drops + stalls + silences + resets);

    // Every cue was spliced, and every second cue logged as ignored.
    EXPECT_EQ(cues, 288);
    EXPECT_EQ(secondCues, 24);
    EXPECT_EQ(counts.cuesBeforeAir, cues);
    EXPECT_EQ(counts.byMessage["Tone cue ignored, Station ID already playing"], secondCues);
    EXPECT_EQ(counts.byMessage["Played Station ID (Auto Tone)"], cues);
    EXPECT_EQ(counts.byMessage["Returned to VEK Stream"], cues);
    EXPECT_EQ(idSamplesAired, cues * 3 * kRate);  // each ID went out whole

    // The output kept going: about a day of blocks, less the outages' refills.
    EXPECT_GT(blocks, 24 * 3600 * 20 * 95 / 100);
    EXPECT_LT(maxLookahead, 4 * kRate);

    // Nothing grew after the first hour.
    EXPECT_LT(gLiveBytes - bytesAtHourOne, 64 * 1024) << "live bytes " << bytesAtHourOne << " -> " << gLiveBytes;
    EXPECT_LT(gLiveBlocks - blocksAtHourOne, 64) << "live allocations " << blocksAtHourOne << " -> " << gLiveBlocks;
}
