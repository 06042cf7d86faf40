// The connection lifecycle on the simulated clock: start and stop, reconnects
// after failures, the data and silence watchdogs, and what a tone cue does.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/MP3Decoder.h"
#include "fakes/FakeMpg123.h"
#include "support/EngineProbe.h"
#include "support/LifecycleHarness.h"

using engine::Radevazavidor;
using fakes::FloatBytes;
using testing_support::EngineHarness;
using testing_support::MakeID;
using testing_support::StreamSamples;

using testing_support::FramedCue;
using testing_support::LifecycleHarness;
using testing_support::ProgramPosition;
using testing_support::ProgramSample;
using testing_support::WithCues;

namespace {
constexpr int64_t kSecond = 1'000'000;
}  // namespace

TEST(Lifecycle, StartOpensTheOutputConnectsAndRunsThePump) {
    LifecycleHarness h;
    h.engine->Start("http://radio.test:8000/listen", -1);
    EXPECT_EQ(h.engine->StreamURL, "http://radio.test:8000/listen");
    EXPECT_TRUE(h.probe.hasOutput());
    ASSERT_EQ(h.connections(), 1u);
    EXPECT_EQ(h.services.lastSocket()->host, "radio.test");
    EXPECT_EQ(h.services.lastSocket()->port, 8000);
    EXPECT_TRUE(h.probe.pumpTimer().IsRunning());
    EXPECT_EQ(h.probe.pumpTimer().PeriodMs(), 20);
    // "Connecting to" is shown, not logged; "Connected (" is both.
    EXPECT_EQ(h.probe.status(), "Connecting to radio.test:8000/listen");
    EXPECT_TRUE(h.log.empty());
    h.Answer("ICY 200 OK\r\nicy-name: test\r\n\r\n");
    EXPECT_EQ(h.log, std::vector<std::string>{"Connected (ICY 200 OK)"});
    EXPECT_EQ(h.engine->StatusText(), "Buffering\u2026");

    // Audio flows through the decoder into the ring and, after the pre-roll, out.
    h.SendAudio(StreamSamples(0, 150'000));
    h.services.fakeClock.Advance(20'000);
    ASSERT_EQ(h.out()->accepted.size(), 6u);
    EXPECT_EQ(h.out()->AllAccepted(), StreamSamples(0, 6 * Radevazavidor::kBlock));
}

TEST(Lifecycle, StartFallsBackToTheDefaultOutputOnceOnly) {
    {
        LifecycleHarness h;
        h.services.audio.openResults = {-9996};
        h.engine->Start("http://radio.test/", 3);
        EXPECT_EQ(h.log, (std::vector<std::string>{"Audio output error -9996: Invalid device",
                                                   "Falling back to the default output"}));
        EXPECT_TRUE(h.probe.hasOutput());
        EXPECT_EQ(h.out()->calls[1], "OpenDefaultStream(2,44100)");
    }
    {
        LifecycleHarness h;  // the default itself fails: no second attempt, but the stream still connects
        h.services.audio.openResults = {-9985};
        h.engine->Start("http://radio.test/", -1);
        EXPECT_EQ(h.log, std::vector<std::string>{"Audio output error -9985: Device unavailable"});
        EXPECT_EQ(h.services.audio.streams.size(), 1u);
        EXPECT_FALSE(h.probe.hasOutput());
        EXPECT_EQ(h.connections(), 1u);
    }
}

TEST(Lifecycle, AFailureReconnectsAtTheFirstPumpRunFiveSecondsLater) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.services.fakeClock.Advance(1'234'567);  // between two pump runs
    const int64_t failedAt = h.now();
    h.services.lastSocket()->RaiseError(102, "");
    EXPECT_EQ(h.log.back(), "Server closed the connection; reconnecting in 5 seconds");
    EXPECT_EQ(h.probe.status(), "Disconnected");
    EXPECT_EQ(h.probe.reconnectAt(), failedAt + 5 * kSecond);

    h.services.fakeClock.AdvanceTo(failedAt + 5 * kSecond - 1);
    EXPECT_EQ(h.connections(), 1u);
    h.services.fakeClock.Advance(20'000);
    EXPECT_EQ(h.connections(), 2u);
    EXPECT_EQ(h.probe.reconnectAt(), 0);
    EXPECT_EQ(h.log.back(), "Server closed the connection; reconnecting in 5 seconds");  // nothing extra
}

TEST(Lifecycle, ASecondFailureMovesTheDeadline) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.probe.HandleFailed("Network error 101 (Connection refused)");
    h.services.fakeClock.Advance(3 * kSecond);
    h.probe.HandleFailed("Server closed the connection");
    h.services.fakeClock.Advance(3 * kSecond);  // 6 s after the first, 3 s after the second
    EXPECT_EQ(h.connections(), 1u);
    h.services.fakeClock.Advance(2 * kSecond + 20'000);
    EXPECT_EQ(h.connections(), 2u);
}

TEST(Lifecycle, ReconnectKeepsThePositionsThePlayingStateAndAPendingSplice) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.SendAudio(StreamSamples(0, 200'000));
    h.services.fakeClock.Advance(20'000);
    h.engine->IDSamples = MakeID(1000);
    h.probe.BeginSplice(190'000, false);
    const int64_t written = h.probe.written(), sent = h.probe.sent();

    h.engine->Reconnect("Daily 4:59 AM local time stream reset");
    EXPECT_EQ(h.log.back(), "Daily 4:59 AM local time stream reset");
    EXPECT_EQ(h.connections(), 2u);
    EXPECT_FALSE(h.services.sockets[0]->open);  // the old connection is closed
    EXPECT_EQ(h.probe.written(), written);
    EXPECT_EQ(h.probe.sent(), sent);
    EXPECT_TRUE(h.probe.playing());
    EXPECT_EQ(h.probe.spliceStart(), 190'000);

    // The new connection's first samples continue right after the old one's last.
    h.Answer();
    h.SendAudio(StreamSamples(200'000, 1000));
    EXPECT_EQ(h.probe.written(), 201'000);
    const auto& ring = h.probe.ring();
    EXPECT_EQ(std::vector<float>(ring.begin() + 199'500, ring.begin() + 200'500), StreamSamples(199'500, 1000));
    EXPECT_EQ(h.mpg123.handlesAlive, 1);  // one decoder per connection, the old one freed
}

TEST(Lifecycle, DecodedAudioGoesIntoTheRingAtLiveAcrossItsEnd) {
    LifecycleHarness h;
    h.StartAndConnect();
    const int64_t from = 3 * Radevazavidor::kRingSamples - 1000;
    h.probe.written() = from;
    h.probe.sent() = from;
    h.SendAudio(StreamSamples(from, 5000));  // more than one piece of bytes fed
    EXPECT_EQ(h.probe.written(), from + 5000);
    const auto& ring = h.probe.ring();
    EXPECT_EQ(std::vector<float>(ring.end() - 1000, ring.end()), StreamSamples(from, 1000));
    EXPECT_EQ(std::vector<float>(ring.begin(), ring.begin() + 4000), StreamSamples(from + 1000, 4000));
}

TEST(Lifecycle, TheDataWatchdogFiresOnlyAfterMoreThanFifteenSeconds) {
    LifecycleHarness h;
    h.engine->Start("http://radio.test/", -1);  // the attempt's start counts as data
    const int64_t started = h.now();
    // Pump runs fall every 20 ms from the start: the one at exactly 15 s must not fire.
    h.services.fakeClock.AdvanceTo(started + 15 * kSecond);
    EXPECT_EQ(h.connections(), 1u);
    h.services.fakeClock.Advance(20'000);
    EXPECT_EQ(h.connections(), 2u);
    EXPECT_EQ(h.log, std::vector<std::string>{"No stream data for 15 seconds, restarting stream"});
}

// A 200 reply that carries an HTML page, AAC, endless junk or a trickle keeps
// bytes coming but never a sample: the stream is restarted once no sample has
// been decoded for more than 15 s (since the attempt began, at first), with a
// line of its own in the log.
TEST(Lifecycle, BytesThatDecodeToNothingRestartTheStreamAfterFifteenSeconds) {
    const std::string noAudio = "No audio in the stream data for 15 seconds, restarting stream";
    struct Case {
        const char* name;
        std::string everySecond;
        bool audioFirst;  // a second of audio decodes before the junk begins
    } cases[] = {
        {"junk from the start", std::string(1000, 'j'), false},
        {"a byte a second", "j", false},
        {"junk after audio", std::string(1000, 'j'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleHarness h;
        h.StartAndConnect();
        if (c.audioFirst) {
            h.services.fakeClock.Advance(kSecond);
            h.SendAudio(StreamSamples(0, 44'100));
        }
        const int64_t lastAudio = h.now();
        h.mpg123.decodeNothing = true;
        for (int i = 0; i < 15; ++i) {
            h.services.fakeClock.Advance(kSecond);
            h.services.lastSocket()->Deliver(c.everySecond);
        }
        ASSERT_EQ(h.now(), lastAudio + 15 * kSecond);  // a pump run: not yet more than 15 s
        EXPECT_EQ(h.connections(), 1u);
        h.services.fakeClock.Advance(20'000);
        EXPECT_EQ(h.connections(), 2u);
        EXPECT_EQ(h.log.back(), noAudio);
        EXPECT_EQ(h.Count("No stream data for 15 seconds, restarting stream"), 0u);
    }
}

TEST(Lifecycle, TheSilenceWatchdogRestartsAfterThirtySecondsAndTheCountStartsAgain) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.PlayInRealTime();
    const std::vector<float> second(44'100, 0.0f);
    // Silence arriving in real time: a restart each time it reaches 30 s.
    int64_t writtenAtFirstRestart = -1;
    for (int i = 0; i < 70 && h.connections() < 3; ++i) {
        if (h.services.lastSocket()->written.empty()) h.Answer();  // a new connection: answer it
        h.SendAudio(second);
        h.services.fakeClock.Advance(kSecond);
        if (writtenAtFirstRestart < 0 && h.connections() == 2) writtenAtFirstRestart = h.probe.written();
    }
    h.engine->Stop();
    // The second, 31 s after the first, follows a connection made: news again.
    EXPECT_EQ(h.Count("Silent for 30 seconds, restarting stream"), 2u);
    EXPECT_EQ(h.connections(), 3u);
    EXPECT_EQ(writtenAtFirstRestart, 31 * 44'100);  // 30.1 s of silence needs the 31st second
    // The second restart needed another full 30 s: the detector was reset.
    EXPECT_EQ(h.probe.written(), 62 * 44'100);
}

TEST(Lifecycle, WhenBothWatchdogsHoldTheSilenceOneFiresOnce) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.LoseOutput();
    h.SendAudio(std::vector<float>(31 * 44'100, 0.0f));
    h.probe.pumpTimer().SetRunning(false);  // the event loop stalls...
    h.services.fakeClock.Advance(16 * kSecond);
    h.probe.Pump();  // ...and then runs the pump once with both conditions true
    EXPECT_EQ(h.Count("Silent for 30 seconds, restarting stream"), 1u);
    EXPECT_EQ(h.Count("No stream data for 15 seconds, restarting stream"), 0u);
    EXPECT_EQ(h.connections(), 2u);
}

TEST(Lifecycle, NoWatchdogWhileAReconnectIsScheduled) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.SendAudio(std::vector<float>(29 * 44'100, 0.0f));  // almost 30 s of silence
    h.services.fakeClock.Advance(14 * kSecond);           // and almost 15 s without data
    h.services.lastSocket()->RaiseError(102, "");
    h.SendAudio(std::vector<float>(44'100, 0.0f));  // the closed socket delivers nothing more
    h.services.fakeClock.Advance(4 * kSecond + 990'000);
    EXPECT_EQ(h.connections(), 1u);
    h.services.fakeClock.Advance(40'000);
    EXPECT_EQ(h.connections(), 2u);
    EXPECT_EQ(h.Count("Silent for 30 seconds, restarting stream"), 0u);
    EXPECT_EQ(h.Count("No stream data for 15 seconds, restarting stream"), 0u);
}

TEST(Lifecycle, ARefusedUrlFailsEveryFiveSecondsAndNeverConnects) {
    LifecycleHarness h;
    const int64_t t0 = h.now();
    h.engine->Start("https://radio.test/listen", -1);
    h.services.fakeClock.Advance(16 * kSecond);
    const std::string failure =
        "https stream URLs aren't supported yet: https://radio.test/listen; reconnecting in 5 seconds";
    // Every 5 s, at 0, 5, 10 and 15 s: the first is logged, the repeats are
    // summed up once the minute is over, and so on each minute.
    EXPECT_EQ(h.log, std::vector<std::string>{failure});
    EXPECT_EQ(h.connections(), 4u);
    h.services.fakeClock.AdvanceTo(t0 + 60 * kSecond - 1);
    EXPECT_EQ(h.log, std::vector<std::string>{failure});
    h.services.fakeClock.AdvanceTo(t0 + 150 * kSecond);
    EXPECT_EQ(h.log, (std::vector<std::string>{failure, failure + " (repeated 11 times)",
                                               failure + " (repeated 12 times)"}));
    h.engine->Stop();  // what is counted is not lost
    EXPECT_EQ(h.log.back(), failure + " (repeated 7 times)");
    EXPECT_EQ(h.CountWithRepeats(failure), 31);
    for (const auto& s : h.services.sockets) EXPECT_EQ(s->connects, 0);
}

TEST(Lifecycle, StatusTextsThatAreLogged) {
    LifecycleHarness h;
    h.engine->Start("http://radio.test/", -1);
    h.services.lastSocket()->RaiseConnected();
    h.services.lastSocket()->Deliver("HTTP/1.1 302 Found\r\nLocation: http://other.test:8001/x\r\n\r\n");
    EXPECT_EQ(h.log, std::vector<std::string>{"Redirected to http://other.test:8001/x"});
    EXPECT_EQ(h.probe.status(), "Connecting to other.test:8001/x");
}

TEST(Lifecycle, WithoutTheDecoderLibraryNothingConnectsUntilTheNextReconnect) {
    EngineHarness h;  // no libmpg123 registered
    h.engine->Start("http://radio.test/", -1);
    const std::string message = std::string("Can't decode the stream: libmpg123 could not be loaded (") +
                                engine::MP3Decoder::LibraryFileName() + ")";
    EXPECT_EQ(h.log, std::vector<std::string>{message});
    EXPECT_TRUE(h.services.sockets.empty());
    EXPECT_FALSE(h.probe.hasClient());
    EXPECT_FALSE(h.probe.hasDecoder());
    EXPECT_TRUE(h.probe.hasOutput());
    h.services.fakeClock.Advance(120 * kSecond);  // no watchdog without a client
    EXPECT_EQ(h.log.size(), 1u);
    h.engine->Reconnect("Daily 4:59 AM local time stream reset");
    EXPECT_EQ(h.log, (std::vector<std::string>{message, "Daily 4:59 AM local time stream reset", message}));
}

// A decoder the library refuses to make once is tried again 5 s later; a
// library that lacks a function will not do better, so that is left to the
// next Reconnect from elsewhere, as a missing library is.
TEST(Lifecycle, ADecoderTheLibraryRefusesIsRetriedFiveSecondsLater) {
    {
        LifecycleHarness h;
        h.mpg123.failNew = true;
        h.engine->Start("http://radio.test/", -1);
        EXPECT_EQ(h.log, std::vector<std::string>{"Can't decode the stream: mpg123_new failed (7); reconnecting in 5 seconds"});
        EXPECT_FALSE(h.probe.hasClient());
        EXPECT_EQ(h.probe.status(), "Disconnected");
        h.mpg123.failNew = false;
        h.services.fakeClock.Advance(5 * kSecond - 20'000);
        EXPECT_EQ(h.connections(), 0u);
        h.services.fakeClock.Advance(20'000);
        EXPECT_EQ(h.connections(), 1u);
        EXPECT_TRUE(h.probe.hasDecoder());
    }
    {
        LifecycleHarness h;
        h.services.loader.libraries[engine::MP3Decoder::LibraryFileName()].symbols.erase("mpg123_read");
        h.engine->Start("http://radio.test/", -1);
        h.services.fakeClock.Advance(60 * kSecond);
        EXPECT_EQ(h.log, std::vector<std::string>{std::string("Can't decode the stream: mpg123_read could not be found in libmpg123 (") +
                                                  engine::MP3Decoder::LibraryFileName() + ")"});
        EXPECT_EQ(h.connections(), 0u);
    }
}

// Each rule of the connection checks at the very value where it turns.
TEST(Lifecycle, TheConnectionChecksAtTheirBoundaries) {
    struct Case {
        const char* name;
        std::function<void(LifecycleHarness&)> act;
        size_t connections;
        std::string logged;  // once
    } cases[] = {
        {"a reconnect falls due exactly at a pump run",
         [](LifecycleHarness& h) {
             h.probe.HandleFailed("Server closed the connection");  // at a pump run
             h.services.fakeClock.Advance(5 * kSecond);
         },
         2, "Server closed the connection; reconnecting in 5 seconds"},
        {"exactly 30.0 s of silence",
         [](LifecycleHarness& h) {
             h.LoseOutput();
             h.SendAudio(std::vector<float>(30 * 44'100 + Radevazavidor::kBlock, 0.0f));
             ASSERT_EQ(h.probe.silentSeconds(), 30.0);
             h.services.fakeClock.Advance(20'000);
         },
         2, "Silent for 30 seconds, restarting stream"},
        {"Reconnect cancels a scheduled reconnect",
         [](LifecycleHarness& h) {
             h.probe.HandleFailed("Server closed the connection");
             h.engine->Reconnect("Daily 4:59 AM local time stream reset");
             h.Answer();
             h.services.fakeClock.Advance(6 * kSecond);
         },
         2, "Daily 4:59 AM local time stream reset"},
        {"the status check ignores case",
         [](LifecycleHarness& h) { h.probe.HandleStatus("connected (icy 200 ok)"); }, 1, "connected (icy 200 ok)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleHarness h;
        h.StartAndConnect();
        c.act(h);
        EXPECT_EQ(h.connections(), c.connections);
        EXPECT_EQ(h.Count(c.logged), 1u);
    }
}

TEST(Lifecycle, StopClosesTheConnectionAndTheOutputAndKeepsTheRest) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.SendAudio(StreamSamples(0, 150'000));
    h.services.fakeClock.Advance(20'000);
    const int64_t sent = h.probe.sent();
    h.engine->Stop();
    EXPECT_FALSE(h.probe.pumpTimer().IsRunning());
    EXPECT_FALSE(h.services.lastSocket()->open);
    EXPECT_FALSE(h.probe.hasClient());
    EXPECT_FALSE(h.probe.hasOutput());
    EXPECT_EQ(h.out()->calls.back(), "Close");
    EXPECT_EQ(h.probe.written(), 150'000);
    EXPECT_EQ(h.probe.sent(), sent);
    EXPECT_EQ(h.probe.status(), "Connected (HTTP/1.0 200 OK)");
    h.services.fakeClock.Advance(60 * kSecond);
    EXPECT_EQ(h.connections(), 1u);
}

TEST(ToneCue, WhereTheSpliceStartsDependsOnTheLeadOverTheAirPosition) {
    struct Case {
        const char* name;
        int64_t sentBehindCue;  // the air position, as samples before the cue (negative: after it)
        const char* message;
        bool fromCue;
    } cases[] = {
        {"2.04 s ahead", 89'964, "Tone cue detected 2.0 s before air", true},
        {"at the air position", 0, "Tone cue detected 0.0 s before air", true},
        {"0.5 s late", -22'050, "Tone cue detected 0.5 s late; muting from now", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleHarness h;
        h.StartAndConnect();
        h.engine->IDSamples = MakeID(44'100);
        h.probe.written() = 1'000'000;
        const int64_t cue = 1'000'000 + 44'100;
        h.probe.sent() = cue - c.sentBehindCue;
        h.SendAudio(FramedCue());
        EXPECT_EQ(h.log.back(), c.message);
        EXPECT_EQ(h.probe.spliceStart(), c.fromCue ? cue : h.probe.sent());
        EXPECT_TRUE(h.engine->IDPlaying());
    }
}

TEST(ToneCue, ACueDuringASpliceOrWithoutAnIdIsReported) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.SendAudio(FramedCue());
    EXPECT_EQ(h.log, (std::vector<std::string>{"Connected (HTTP/1.0 200 OK)", "Tone cue detected 1.0 s before air",
                                               "Unable to play Station ID: no Station ID file is loaded"}));
    // An 8 s ID from the air position covers the next two cues, 3.5 s and 6 s ahead.
    h.engine->IDSamples = MakeID(8 * 44'100);
    h.engine->PlayIDNow();
    h.SendAudio(FramedCue());
    EXPECT_EQ(h.log.back(), "Tone cue ignored, Station ID already due there");  // not yet on the air
    h.services.fakeClock.Advance(20'000);
    EXPECT_EQ(h.log.back(), "Played Station ID (Manual)");
    h.SendAudio(FramedCue());
    EXPECT_EQ(h.log.back(), "Tone cue ignored, Station ID already playing");
}

TEST(ToneCue, ACueBeyondTheSpliceAlreadySetGetsASpliceOfItsOwn) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.PlayInRealTime();
    h.engine->IDSamples = MakeID(44'100);
    h.SendAudio(FramedCue());  // a cue at 1 s: its splice runs to 2.7 s
    h.SendAudio(FramedCue());  // and one at 3.5 s, while the first is only due
    EXPECT_EQ(h.log, (std::vector<std::string>{"Connected (HTTP/1.0 200 OK)", "Tone cue detected 1.0 s before air",
                                               "Tone cue detected 3.5 s before air"}));
    EXPECT_EQ(h.probe.spliceStart(), 44'100);
    h.SendAudio(std::vector<float>(10 * 44'100, 0.0f));
    h.services.fakeClock.Advance(10 * kSecond);
    const std::vector<std::string> once = {"Played Station ID (Auto Tone)", "Returned to VEK Stream", "<IDFinished>"};
    EXPECT_EQ(std::vector<std::string>(h.log.begin() + 3, h.log.end()),
              (std::vector<std::string>{once[0], once[1], once[2], once[0], once[1], once[2]}));
    // Neither tone went on the air: the ID covered each from its first sample.
    const std::vector<float> air = h.out()->AllAccepted();
    ASSERT_GE(air.size(), size_t(6 * 44'100));
    for (int64_t cue : {44'100, 154'350})
        for (int64_t i = cue; i < cue + 44'100; ++i)
            ASSERT_EQ(air[size_t(i)], (*h.engine->IDSamples)[size_t(i - cue)]) << i;
}

// Senders at odd paces, on the simulated clock with an output that plays in real time.

TEST(ReadingPace, ASenderFasterThanRealTimeIsHeldBackAndTheAirIsTheStream) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.PlayInRealTime();
    h.out()->keepBlocks = false;
    // Every block on the air must carry the stream's next 50 ms.
    int64_t expected = 0, jumps = 0, blocks = 0, maxLookahead = 0;
    h.out()->onBlock = [&](std::span<const float> left, std::span<const float>) {
        if (left.front() != testing_support::StreamSample(expected) ||
            left.back() != testing_support::StreamSample(expected + Radevazavidor::kBlock - 1))
            ++jumps;
        expected = h.probe.sent() + Radevazavidor::kBlock;
        ++blocks;
    };
    // As fast as the socket takes it: up to 20 s of audio every 20 ms.
    h.SendWith([](int64_t) { return 20 * 44'100; });
    auto watch = h.services.fakeClock.NewTimer();
    watch->SetPeriodMs(20);
    watch->SetAction([&] { maxLookahead = std::max(maxLookahead, h.probe.written() - h.probe.sent()); });
    watch->SetRunning(true);

    // The log says so once, when the stream has been held back over 30 s of air.
    const std::string fast = "The server sends faster than real time: the stream is read at the pace of the air";
    int64_t airAtNotice = -1;
    h.engine->Log = [&](const std::string& m) {
        h.log.push_back(m);
        if (m == fast) airAtNotice = h.probe.sent();
    };

    h.services.fakeClock.Advance(300 * kSecond);
    EXPECT_EQ(jumps, 0);
    EXPECT_EQ(h.Count("Skipped ahead to keep the stream within 15 s of live"), 0u);
    EXPECT_EQ(h.Count("Audio output fell behind; skipped ahead"), 0u);
    // The air ran at its own pace, and the stream was read at that pace too.
    EXPECT_GE(blocks, 300 * 20 - 60);
    EXPECT_LE(h.probe.written(), h.probe.sent() + 13 * 44'100);
    EXPECT_LE(maxLookahead, 13 * 44'100);
    EXPECT_GT(h.services.lastSocket()->pauses, 0);
    EXPECT_LE(h.offered, h.probe.written() + int64_t(LifecycleHarness::kSocketBuffer / 4) + 20 * 44'100);
    // No watchdog took the held-back reading for a stall.
    EXPECT_EQ(h.connections(), 1u);
    EXPECT_EQ(h.log, (std::vector<std::string>{"Connected (HTTP/1.0 200 OK)", fast}));
    EXPECT_GE(airAtNotice, Radevazavidor::kFastSenderAir);
    EXPECT_LE(airAtNotice, Radevazavidor::kFastSenderAir + 44'100);
}

TEST(ReadingPace, BytesHeldBackPlayInOrderUntilTheReconnectDropsThem) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.PlayInRealTime();
    int64_t expected = 0, jumps = 0;
    h.out()->onBlock = [&](std::span<const float> left, std::span<const float>) {
        if (h.probe.sent() != expected || left.front() != testing_support::StreamSample(expected)) ++jumps;
        expected = h.probe.sent() + Radevazavidor::kBlock;
    };
    // 40 s in one read: decoded up to the read-ahead and a feed piece, the rest held.
    constexpr int64_t kPiece = int64_t(Radevazavidor::kFeedPiece / sizeof(float));
    h.SendAudio(StreamSamples(0, 40 * 44'100));
    EXPECT_GE(h.probe.written(), Radevazavidor::kReadAhead);
    EXPECT_LE(h.probe.written(), Radevazavidor::kReadAhead + kPiece);
    EXPECT_TRUE(h.services.lastSocket()->paused);
    // 16 s later (more than either watchdog allows) the held bytes still feed the air.
    h.services.fakeClock.Advance(16 * kSecond);
    EXPECT_EQ(h.connections(), 1u);
    EXPECT_TRUE(h.services.lastSocket()->paused);
    // The server closes; what came before its close is delivered, paused or
    // not, and queues up behind the held bytes.
    h.services.lastSocket()->DeliverBeforeClose(fakes::FloatBytes(StreamSamples(40 * 44'100, 44'100)));
    h.services.lastSocket()->RaiseError(102, "");
    h.services.fakeClock.Advance(5 * kSecond - 20'000);
    EXPECT_EQ(h.connections(), 1u);
    EXPECT_EQ(jumps, 0);
    const int64_t before = h.probe.written();
    EXPECT_LT(before, 40 * 44'100);  // some was still held
    // The new connection starts afresh: nothing of the old one is decoded
    // after it. It is read once the air has made room.
    h.services.fakeClock.Advance(20'000);
    ASSERT_EQ(h.connections(), 2u);
    h.Answer();
    h.SendAudio(std::vector<float>(44'100, -0.25f));
    for (int tick = 0; tick < 100 && h.probe.written() == before; ++tick) {
        h.services.fakeClock.Advance(20'000);
        h.services.lastSocket()->DeliverWaiting();
    }
    ASSERT_GT(h.probe.written(), before);
    EXPECT_EQ(h.probe.ring()[size_t(before % int64_t(h.probe.ring().size()))], -0.25f);
    EXPECT_EQ(jumps, 0);
    EXPECT_EQ(h.log, (std::vector<std::string>{"Connected (HTTP/1.0 200 OK)",
                                               "Server closed the connection; reconnecting in 5 seconds",
                                               "Connected (HTTP/1.0 200 OK)"}));
}

TEST(ReadingPace, TimeLeftUnreadOnPurposeIsNoStallForTheWatchdogs) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.PlayInRealTime();
    h.SendWith([](int64_t) { return 20 * 44'100; });
    h.services.fakeClock.Advance(5 * kSecond);
    // The device takes nothing for a minute: the ring holds enough, so the
    // stream is left unread all that time, and that is no stall.
    h.paused = true;
    h.services.fakeClock.Advance(kSecond);
    const int64_t written = h.probe.written();
    ASSERT_TRUE(h.services.lastSocket()->paused);
    h.services.fakeClock.Advance(60 * kSecond);
    EXPECT_EQ(h.probe.written(), written);
    EXPECT_TRUE(h.services.lastSocket()->paused);
    EXPECT_EQ(h.connections(), 1u);
    // Once it plays again, reading goes on where it stopped.
    h.paused = false;
    const int64_t resumed = h.now();
    while (h.probe.written() == written && h.now() - resumed < 15 * kSecond) h.services.fakeClock.Advance(20'000);
    EXPECT_GT(h.probe.written(), written);
    // As soon as less than 10 s waits for the air.
    EXPECT_LE(h.now() - resumed, 2 * kSecond);
    h.services.fakeClock.Advance(20 * kSecond);
    EXPECT_EQ(h.connections(), 1u);
    EXPECT_EQ(h.log, std::vector<std::string>{"Connected (HTTP/1.0 200 OK)"});
}

TEST(ReadingPace, ASenderAtNinetyPercentGivesGapsThatAreLoggedAndSummedUp) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.PlayInRealTime();
    // 90 % of the 882 samples that 20 ms of real time needs.
    h.SendWith([](int64_t tick) { return (tick + 1) * 7938 / 10 - tick * 7938 / 10; });
    h.services.fakeClock.Advance(300 * kSecond);
    h.engine->Stop();
    const std::string dry = "Stream ran dry: dead air until 2.5 s of audio are buffered";
    const std::string back = "Stream audio back on the air";
    // About one gap every 28 s, each one logged...
    EXPECT_GE(h.starved, 8);
    EXPECT_EQ(h.CountWithRepeats(dry), h.starved);
    EXPECT_GE(h.CountWithRepeats(back), h.starved - 1);
    EXPECT_LE(h.CountWithRepeats(back), h.starved);
    // ...when it happens, so that the newest of the two lines always tells
    // what the air is doing: they alternate, and none is held back as a count.
    EXPECT_EQ(h.Count(dry), size_t(h.starved));
    std::vector<std::string> air;
    for (const std::string& line : h.log)
        if (line.starts_with("Stream ")) air.push_back(line);
    for (size_t i = 0; i < air.size(); ++i) EXPECT_EQ(air[i], i % 2 == 0 ? dry : back) << "line " << i;
    EXPECT_EQ(h.connections(), 1u);
}

TEST(ReadingPace, NothingOnTheAirForThirtySecondsRestartsTheStream) {
    LifecycleHarness h;
    h.StartAndConnect();
    h.PlayInRealTime();
    const int64_t t0 = h.now();
    // One MP3 frame's worth of audio every 14 s: bytes and audio keep coming,
    // none of it silent, and yet the pre-roll is 22 minutes away.
    h.SendWith([](int64_t tick) { return tick % 700 == 0 ? 1152 : 0; });
    h.services.fakeClock.AdvanceTo(t0 + 30 * kSecond);
    EXPECT_EQ(h.connections(), 1u);
    h.services.fakeClock.Advance(20'000);
    EXPECT_EQ(h.connections(), 2u);
    EXPECT_EQ(h.log.back(), "No stream audio on the air for 30 seconds, restarting stream");
    h.Answer();
    // The count starts again with the new connection.
    h.services.fakeClock.AdvanceTo(t0 + 60 * kSecond);
    EXPECT_EQ(h.connections(), 2u);
    h.services.fakeClock.Advance(40'000);
    EXPECT_EQ(h.connections(), 3u);
}


TEST(OutputOutage, TheAirComesBackNearLiveAndEveryCueThatReachesItIsCovered) {
    LifecycleHarness h;
    h.engine->IDSamples = MakeID(44'100);
    h.StartAndConnect();
    h.PlayInRealTime();
    const int64_t t0 = h.now();
    const WithCues content{{30 * 44'100, 55 * 44'100}};
    h.SendWith([](int64_t tick) { return (tick + 1) * 882 - tick * 882; }, content);

    h.services.fakeClock.AdvanceTo(t0 + 20 * kSecond);
    // The sound server goes away for 50 s: the output won't open again until then.
    h.services.audio.openResults.assign(100, -9985);
    h.out()->lostWith = -9999;
    h.services.fakeClock.AdvanceTo(t0 + 70 * kSecond);
    h.services.audio.openResults.clear();
    const int64_t liveAtReturn = h.offered;
    const size_t streamsBefore = h.services.audio.streams.size();
    h.services.fakeClock.AdvanceTo(t0 + 120 * kSecond);

    ASSERT_EQ(h.services.audio.streams.size(), streamsBefore + 1);
    const std::vector<float> after = h.out()->AllAccepted();
    ASSERT_FALSE(after.empty());
    // It came back within the catch-up limits, before the second cue...
    const int64_t resumedAt = ProgramPosition(after.front());
    EXPECT_GE(resumedAt, liveAtReturn - 30 * 44'100);
    EXPECT_LT(resumedAt, 55 * 44'100 - 44'100);
    // ...and that cue was covered: no tone (whose peaks are far above any
    // programme sample), and the whole ID (the only negative samples), on the air.
    size_t idSamples = 0;
    for (float v : after) {
        ASSERT_LT(v, 0.006f);
        if (v < 0) ++idSamples;
    }
    EXPECT_EQ(idSamples, 44'100u);
    // The log claims nothing that wasn't on the air.
    for (const std::string& line : h.log) {
        EXPECT_EQ(line.find("before air"), std::string::npos) << line;
        EXPECT_EQ(line.find("ignored"), std::string::npos) << line;
        EXPECT_EQ(line.find("Skipped ahead"), std::string::npos) << line;
    }
    h.engine->Stop();
    EXPECT_EQ(h.CountWithRepeats("Tone cue detected while the audio output is down"), 2);
    EXPECT_EQ(h.Count("Skipped Station ID (Auto Tone): the air position jumped past it"), 1u);
    EXPECT_EQ(h.Count("Played Station ID (Auto Tone)"), 1u);
    EXPECT_EQ(h.connections(), 1u);
}

TEST(Lifecycle, EveryConnectionMadeIsLoggedHoweverSoonAfterTheLast) {
    LifecycleHarness h;
    h.StartAndConnect();
    for (int i = 0; i < 2; ++i) {
        h.services.lastSocket()->RaiseError(102, "");
        h.services.fakeClock.Advance(5 * kSecond + 20'000);
        h.Answer();
    }
    const std::string connected = "Connected (HTTP/1.0 200 OK)", closed = "Server closed the connection; reconnecting in 5 seconds";
    // Each failure between two connections is news too: the log tells the present.
    EXPECT_EQ(h.log, (std::vector<std::string>{connected, closed, connected, closed, connected}));
    h.engine->Stop();
    EXPECT_EQ(h.log.back(), connected) << "no count was left open";
}
