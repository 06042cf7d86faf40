// What goes on the air and what the engine says of it, on the simulated
// clock: a Station ID that has begun plays whole whatever the stream does,
// "ID Now" is answered at once in every state, every tone cue ends played or
// logged as skipped, and the newest log line on the output, the air and the
// connection, and the status line, say what is true now.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "support/LifecycleHarness.h"

using testing_support::FramedCue;
using testing_support::LifecycleHarness;
using testing_support::MakeID;
using testing_support::StreamSamples;
using testing_support::WithCues;

namespace {
constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kRate = 44'100;
const std::string kDry = "Stream ran dry: dead air until 2.5 s of audio are buffered";
const std::string kBack = "Stream audio back on the air";

// The newest line that starts with one of `prefixes`, or nothing.
std::optional<std::string> Newest(const std::vector<std::string>& log, std::initializer_list<const char*> prefixes) {
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        for (const char* p : prefixes)
            if (it->starts_with(p)) return *it;
    return std::nullopt;
}
std::optional<std::string> NewestAir(const std::vector<std::string>& log) {
    return Newest(log, {"Stream ran dry", "Stream audio back", "Returned to VEK Stream"});
}
std::optional<std::string> NewestOutput(const std::vector<std::string>& log) {
    return Newest(log, {"Audio output"});
}

// Where the whole of `id` stands in `air`, followed by its 0.7 s of silence:
// the index of its first sample, or -1 when it isn't there whole.
int64_t WholeIDAt(const std::vector<float>& air, const std::vector<float>& id) {
    const auto first = std::find(air.begin(), air.end(), id.front());
    if (first == air.end()) return -1;
    const size_t at = size_t(first - air.begin());
    const size_t end = at + id.size() + size_t(engine::Radevazavidor::kSpliceSilence);
    if (air.size() < end) return -1;
    if (!std::equal(id.begin(), id.end(), air.begin() + std::ptrdiff_t(at))) return -1;
    for (size_t i = at + id.size(); i < end; ++i)
        if (air[i] != 0.0f) return -1;
    return int64_t(at);
}

size_t IndexOf(const std::vector<std::string>& log, const std::string& line) {
    return size_t(std::find(log.begin(), log.end(), line) - log.begin());
}

// A station on the air: an 8 s Station ID, the stream sent in real time and
// played by an output that keeps real time, 10 s in.
struct OnAir : LifecycleHarness {
    explicit OnAir(int64_t idSamples = 8 * kRate) {
        engine->IDSamples = MakeID(idSamples);
        StartAndConnect();
        PlayInRealTime();
        SendWith([](int64_t) { return 882; });
        services.fakeClock.Advance(10 * kSecond);
    }
    void Run(double seconds) { services.fakeClock.Advance(int64_t(seconds * kSecond)); }
    void StopSending() { sender->SetRunning(false); }
};
}  // namespace

TEST(StationIDOnAir, ABegunIDPlaysWholeWhateverTheStreamDoes) {
    enum class Stream { ClosesAndReturns, ClosesForGood, Stalls };
    struct Case {
        const char* name;
        Stream stream;
        double after;  // seconds after the press
    } cases[] = {
        {"closes 0.5 s in, back after the reconnect", Stream::ClosesAndReturns, 0.5},
        {"closes 3 s in, back after the reconnect", Stream::ClosesAndReturns, 3.0},
        {"closes for good 0.5 s in", Stream::ClosesForGood, 0.5},
        {"closes for good 2.4 s in", Stream::ClosesForGood, 2.4},
        {"closes for good 6 s in", Stream::ClosesForGood, 6.0},
        {"closes for good in the silence after it", Stream::ClosesForGood, 8.3},
        {"stalls 1 s in", Stream::Stalls, 1.0},
        {"stalls 5 s in", Stream::Stalls, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnAir h;
        h.engine->PlayIDNow();
        h.Run(c.after);
        h.StopSending();
        if (c.stream != Stream::Stalls) h.services.lastSocket()->RaiseError(102, "");
        if (c.stream == Stream::ClosesAndReturns) {
            h.Run(5.1);
            h.Answer();
            h.sender->SetRunning(true);
        }
        h.Run(20);

        const std::vector<float> air = h.out()->AllAccepted();
        EXPECT_GE(WholeIDAt(air, *h.engine->IDSamples), 0) << "the whole ID and its silence, in one run";
        EXPECT_EQ(h.Count("Played Station ID (Manual)"), 1u);
        EXPECT_EQ(h.Count("Returned to VEK Stream"), 1u);
        EXPECT_EQ(h.idFinished, 1);
        if (c.stream != Stream::ClosesAndReturns) {
            // Any dead air comes after the ID, and the log's newest word on the air says so.
            EXPECT_GT(IndexOf(h.log, kDry), IndexOf(h.log, "Returned to VEK Stream"));
            EXPECT_EQ(NewestAir(h.log), kDry);
        } else {
            EXPECT_NE(NewestAir(h.log), kDry) << "the stream plays again";
        }
    }
}

TEST(StationIDOnAir, IDNowInDeadAirIsHeardAtOnceAndTheDeadAirIsToldAgainAfterIt) {
    OnAir h;
    h.StopSending();  // the server pauses
    h.Run(10);
    ASSERT_EQ(NewestAir(h.log), kDry);
    const size_t acceptedBefore = h.out()->AllAccepted().size();

    h.engine->PlayIDNow();
    EXPECT_EQ(h.log.back(), "ID Now: playing the Station ID now") << "answered at the press";
    h.Run(0.02);
    EXPECT_EQ(h.log.back(), "Played Station ID (Manual)");
    // Heard once the queue and the device's latency have played out.
    h.Run(0.5);
    EXPECT_EQ(h.engine->IDStatusText(), "Playing Station ID");
    h.Run(10);
    const std::vector<float> air = h.out()->AllAccepted();
    EXPECT_EQ(WholeIDAt(air, *h.engine->IDSamples), int64_t(acceptedBefore)) << "right after what played before";
    EXPECT_EQ(h.engine->IDStatusText(), "");
    // The dead air that goes on after it is news again, after "Returned to VEK Stream".
    EXPECT_EQ(h.log.back(), kDry);
    EXPECT_GT(h.log.rend() - std::find(h.log.rbegin(), h.log.rend(), "Returned to VEK Stream"),
              h.log.rend() - std::find(h.log.rbegin() + 1, h.log.rend(), kDry));
}

TEST(StationIDOnAir, IDNowWithNoOutputPlaysOnceOneDoes) {
    OnAir h;
    h.services.audio.openResults.assign(3, -9985);
    h.out()->lostWith = -9999;
    h.Run(1);
    ASSERT_FALSE(h.probe.hasOutput());
    h.engine->PlayIDNow();
    EXPECT_EQ(h.log.back(), "ID Now: no audio output plays; the Station ID plays once one does");
    EXPECT_EQ(h.engine->IDStatusText(), "") << "nothing is heard";
    h.Run(40);  // the catch-up moves the air meanwhile; the ID goes with it
    ASSERT_TRUE(h.probe.hasOutput());
    EXPECT_GE(WholeIDAt(h.out()->AllAccepted(), *h.engine->IDSamples), 0);
    EXPECT_EQ(h.Count("Played Station ID (Manual)"), 1u);
}

TEST(StationIDOnAir, IDNowWhileACuesIDIsDue) {
    struct Case {
        const char* name;
        int64_t idSamples;
        std::vector<std::string> idLines;  // in order
        const char* answer;                // how the press's line begins
    } cases[] = {
        {"a short ID fits before the cue's: both play", kRate,
         {"Played Station ID (Manual)", "Played Station ID (Auto Tone)"},
         "ID Now: playing the Station ID now; the tone cue's follows"},
        {"an ID that doesn't fit: the cue's is the answer", 8 * kRate, {"Played Station ID (Auto Tone)"},
         "ID Now: a Station ID is due at a tone cue in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleHarness h;
        h.engine->IDSamples = MakeID(c.idSamples);
        h.StartAndConnect();
        h.PlayInRealTime();
        // A burst on connecting puts the cue at 6 s about 6 s before the air.
        const WithCues content{{6 * kRate}};
        h.SendWith([](int64_t tick) { return tick == 0 ? 11 * kRate : 882; }, content);
        const int64_t t0 = h.now();
        while (!Newest(h.log, {"Tone cue detected"}) && h.now() < t0 + 30 * kSecond) h.services.fakeClock.Advance(20'000);
        ASSERT_TRUE(Newest(h.log, {"Tone cue detected"}).has_value()) << ::testing::PrintToString(h.log);
        ASSERT_NE(h.log.back().find("before air"), std::string::npos) << h.log.back();
        h.engine->PlayIDNow();
        EXPECT_TRUE(h.log.back().starts_with(c.answer)) << h.log.back();
        h.services.fakeClock.Advance(30 * kSecond);
        std::vector<std::string> idLines;
        for (const std::string& line : h.log)
            if (line.starts_with("Played Station ID")) idLines.push_back(line);
        EXPECT_EQ(idLines, c.idLines);
        // The cue's ID covered the tone: nothing of it reached the air.
        for (float v : h.out()->AllAccepted()) ASSERT_LT(v, 0.2f);
    }
}

TEST(StationIDOnAir, TheStatusSaysPlayingOnlyWhileTheIDIsHeard) {
    LifecycleHarness h;
    h.engine->IDSamples = MakeID(3 * kRate);
    h.StartAndConnect();
    h.PlayInRealTime();
    const int64_t cue = 9 * kRate;
    const WithCues content{{cue}};
    h.SendWith([](int64_t tick) { return tick == 0 ? 11 * kRate : 882; }, content);
    const int64_t spliceEnd = cue + 3 * kRate + engine::Radevazavidor::kSpliceSilence;
    int due = 0, playing = 0;
    for (int step = 0; step < 60; ++step) {  // 30 s, a status line every 500 ms
        h.services.fakeClock.Advance(500'000);
        const std::string id = h.engine->IDStatusText();
        const double heard = double(h.probe.sent()) - h.engine->OutputDelaySeconds() * kRate;
        SCOPED_TRACE("step " + std::to_string(step) + ": " + id + " · " + h.engine->StatusText());
        if (heard >= double(cue) && heard < double(spliceEnd)) {
            EXPECT_EQ(id, "Playing Station ID");
            ++playing;
        } else if (h.engine->IDPlaying()) {
            EXPECT_TRUE(id.starts_with("Station ID due in ")) << id;
            ++due;
        } else {
            EXPECT_EQ(id, "");
        }
    }
    EXPECT_GE(due, 4) << "the cue was found seconds before the air";
    EXPECT_GE(playing, 6);
}

TEST(ToneCues, EveryCueEndsPlayedOrLoggedAsSkipped) {
    // Two cues 5 s apart while the output is down, with a 3 s ID.
    LifecycleHarness h;
    h.engine->IDSamples = MakeID(3 * kRate);
    h.StartAndConnect();
    h.PlayInRealTime();
    const int64_t t0 = h.now();
    h.SendWith([](int64_t) { return 882; }, WithCues{{30 * kRate, 35 * kRate}});
    h.services.fakeClock.AdvanceTo(t0 + 20 * kSecond);
    h.services.audio.openResults.assign(100, -9985);
    h.out()->lostWith = -9999;
    h.services.fakeClock.AdvanceTo(t0 + 80 * kSecond);
    h.engine->Stop();
    const int64_t detected = h.CountWithRepeats("Tone cue detected while the audio output is down");
    EXPECT_EQ(detected, 2);
    int64_t ended = 0;
    for (const std::string& line : h.log)
        if (line.starts_with("Played Station ID") || line.starts_with("Skipped Station ID")) ++ended;
    EXPECT_EQ(ended, detected);
}

TEST(ToneCues, ACueThatOverflowsTheQueueIsLoggedAsSkipped) {
    // A splice stays pending while nothing plays, and the cues after it wait
    // in a queue of 16: the 18th cue pushes the oldest waiting one out.
    LifecycleHarness h;
    h.engine->IDSamples = MakeID(1);
    const std::vector<float> cue = FramedCue();
    for (int i = 0; i < 18; ++i) {
        const int64_t start = h.probe.written();
        h.probe.WriteRing(cue);
        h.probe.HandleDecoded(cue, start);
    }
    EXPECT_EQ(h.Count("Skipped Station ID (Auto Tone): too many tone cues were waiting"), 1u);
    // The air then passes them all: every one of the 17 left is accounted for.
    h.probe.sent() = h.probe.written();
    h.probe.SettleSplices();
    EXPECT_EQ(h.probe.spliceStart(), -1);
    h.engine->Stop();  // sums up what was counted
    int64_t skipped = 0;
    for (const std::string& line : h.log)
        if (line.starts_with("Skipped Station ID")) ++skipped;
    const int64_t detected = h.CountWithRepeats("Tone cue detected while the audio output is down");
    EXPECT_EQ(detected, 18);
    EXPECT_EQ(skipped, 18);
}

TEST(LogPresent, AnOutputThatFlapsForTenMinutesLeavesALogWhoseNewestLineIsTrue) {
    OnAir h;
    // Every 6 s the device under the open stream goes away; a reopen works.
    std::unique_ptr<fakes::FakeTimer> flap = h.services.fakeClock.NewTimer();
    flap->SetPeriodMs(6000);
    flap->SetAction([&] {
        if (h.probe.hasOutput()) h.out()->lostWith = -9999;
    });
    flap->SetRunning(true);
    const size_t before = h.log.size();
    bool down = h.engine->OutputDown();
    int64_t since = h.now();
    int changes = 0;
    for (int64_t step = 0; step < 10 * 60 * 50; ++step) {
        h.services.fakeClock.Advance(20'000);
        if (h.engine->OutputDown() != down) {
            down = !down;
            since = h.now();
            ++changes;
        }
        if (changes == 0 || h.now() - since < kSecond) continue;
        const std::optional<std::string> newest = NewestOutput(h.log);
        ASSERT_TRUE(newest.has_value());
        ASSERT_TRUE(newest->starts_with(down ? "Audio output stopped playing" : "Audio output playing again"))
            << "step " << step << ": " << *newest;
    }
    EXPECT_GE(changes, 150);
    // One line per change and nothing else about the output: no count that
    // could stand after the change that ended it.
    size_t outputLines = 0;
    for (size_t i = before; i < h.log.size(); ++i)
        if (h.log[i].starts_with("Audio output")) ++outputLines;
    EXPECT_EQ(outputLines, size_t(changes));
    if (const char* path = std::getenv("DZ_FLAP_LOG")) {
        FILE* f = std::fopen(path, "w");
        for (size_t i = before; f && i < h.log.size(); ++i) std::fprintf(f, "%s\n", h.log[i].c_str());
        if (f) std::fclose(f);
    }
}

TEST(LogPresent, AnOperatorsActionBringsBackNoPastFault) {
    LifecycleHarness h;
    h.services.audio.openResults = {};
    h.engine->Start("http://radio.test/", -1);
    // Refused three times, then it connects.
    for (int i = 0; i < 3; ++i) {
        h.services.lastSocket()->RaiseError(200, "Connection refused");
        h.services.fakeClock.Advance(5 * kSecond + 20'000);
    }
    h.Answer();
    const size_t connected = h.log.size();
    ASSERT_TRUE(h.log.back().starts_with("Connected")) << h.log.back();
    h.services.fakeClock.Advance(28 * kSecond);
    h.engine->ChooseOutput(-1);
    h.engine->PlayIDNow();
    h.services.fakeClock.Advance(60 * kSecond);
    for (size_t i = connected; i < h.log.size(); ++i)
        EXPECT_EQ(h.log[i].find("refused"), std::string::npos) << "a fault that is over, after the connection: " << h.log[i];
}

TEST(StationIDOnAir, IDNowGoesFirstOnlyWhenItEndsBeforeTheCuesIDBegins) {
    const int64_t length = kRate + engine::Radevazavidor::kSpliceSilence;  // a 1 s ID and its silence
    struct Case {
        int64_t cueAfterAir;
        const char* answer;
        bool manualFirst;
    } cases[] = {
        {length, "ID Now: playing the Station ID now; the tone cue's follows", true},
        {length - 1, "ID Now: a Station ID is due at a tone cue in ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cueAfterAir);
        LifecycleHarness h;
        h.engine->IDSamples = MakeID(kRate);
        h.StartAndConnect();
        h.probe.written() = 20 * kRate;
        h.probe.sent() = 10 * kRate;
        h.probe.playing() = true;
        const int64_t cue = h.probe.sent() + c.cueAfterAir;
        h.probe.BeginSplice(cue, false);
        h.engine->PlayIDNow();
        EXPECT_TRUE(h.log.back().starts_with(c.answer)) << h.log.back();
        EXPECT_EQ(h.probe.spliceStart(), c.manualFirst ? h.probe.sent() : cue);
        // The cue's own splice is kept either way.
        if (c.manualFirst) {
            h.probe.sent() = h.probe.spliceEnd();
            h.probe.SettleSplices();
            EXPECT_EQ(h.probe.spliceStart(), cue);
        }
    }
}

TEST(ToneCues, AWaitingCueIsSkippedOnlyOnceTheAirHasPassedItsWholeSplice) {
    const int64_t length = 1000 + engine::Radevazavidor::kSpliceSilence;  // a 1,000-sample ID and its silence
    const int64_t cue = 100'000;
    for (const int64_t past : {int64_t(0), int64_t(-1)}) {
        SCOPED_TRACE("air at the splice's end " + std::to_string(past));
        LifecycleHarness h;
        h.engine->IDSamples = MakeID(1000);
        h.probe.BeginSplice(0, false);
        h.probe.queuedCues().push_back(cue);
        h.probe.written() = cue + length + 10 * kRate;
        h.probe.sent() = cue + length + past;
        h.probe.SettleSplices();
        const std::string skipped = "Skipped Station ID (Auto Tone): the air position jumped past it";
        if (past == 0) {
            EXPECT_EQ(h.Count(skipped), 2u) << "the first splice and the waiting cue";
            EXPECT_EQ(h.probe.spliceStart(), -1);
        } else {
            EXPECT_EQ(h.Count(skipped), 1u);
            EXPECT_EQ(h.probe.spliceStart(), h.probe.sent()) << "what is left of it still plays";
        }
    }
}

TEST(StationIDOnAir, AStreamBackDuringAnIDInDeadAirIsToldWhenItIsOnTheAir) {
    OnAir h;
    h.StopSending();
    h.services.lastSocket()->RaiseError(102, "");  // the server goes; the reconnect comes 5 s later
    h.Run(4);
    ASSERT_EQ(NewestAir(h.log), kDry);
    h.engine->PlayIDNow();  // 8 s of ID
    h.Run(1.1);
    h.Answer();
    h.SendWith([](int64_t tick) { return tick == 0 ? 5 * kRate : 882; });  // a burst, then real time
    h.Run(15);
    const size_t played = IndexOf(h.log, "Played Station ID (Manual)");
    const size_t returned = IndexOf(h.log, "Returned to VEK Stream");
    ASSERT_LT(played, returned);
    for (size_t i = played; i < h.log.size(); ++i) {
        if (i < returned) EXPECT_NE(h.log[i], kBack) << "the stream is not on the air under the ID";
        if (i > returned) EXPECT_NE(h.log[i], kDry) << "the stream plays after the ID";
    }
    EXPECT_EQ(NewestAir(h.log), "Returned to VEK Stream");
    EXPECT_GE(WholeIDAt(h.out()->AllAccepted(), *h.engine->IDSamples), 0);
}
