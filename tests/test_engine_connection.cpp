// The connection lifecycle on the simulated clock: start and stop, reconnects
// after failures, the data and silence watchdogs, and what a tone cue does.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/MP3Decoder.h"
#include "fakes/FakeMpg123.h"
#include "support/EngineProbe.h"

using engine::Radevazavidor;
using fakes::FloatBytes;
using testing_support::EngineHarness;
using testing_support::MakeID;
using testing_support::StreamSamples;

namespace {
constexpr int64_t kSecond = 1'000'000;

// An engine whose decoder passes raw float bytes through, started on the
// default output against a fake network.
struct LifecycleHarness : EngineHarness {
    fakes::FakeMpg123 mpg123{services.loader, engine::MP3Decoder::LibraryFileName()};

    void StartAndConnect(const std::string& url = "http://radio.test:8000/listen") {
        engine->Start(url, -1);
        Answer();
    }
    // The network side of the newest socket: connected, then a 200 header.
    void Answer(const std::string& header = "HTTP/1.0 200 OK\r\n\r\n") {
        services.lastSocket()->RaiseConnected();
        services.lastSocket()->Deliver(header);
    }
    void SendAudio(const std::vector<float>& samples) { services.lastSocket()->Deliver(FloatBytes(samples)); }
    int64_t now() const { return services.fakeClock.now(); }
    size_t connections() const { return services.sockets.size(); }
    size_t Count(const std::string& message) const { return size_t(std::count(log.begin(), log.end(), message)); }
};

// One second of zeros, a 50 Hz tone of ten 50 ms blocks, then zeros: a cue
// the detector reports at the first tone sample, 44,100 samples in.
std::vector<float> FramedCue() {
    std::vector<float> s(size_t(44'100 + 22'050 + 44'100), 0.0f);
    for (int64_t i = 0; i < 22'050; ++i) s[size_t(44'100 + i)] = float(0.5 * std::sin(2 * M_PI * 50.0 * double(i) / 44'100.0));
    return s;
}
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
    const std::vector<float> second(44'100, 0.0f);
    // Silence arriving in real time: a restart each time it reaches 30 s.
    int64_t writtenAtFirstRestart = -1;
    for (int i = 0; i < 70 && h.Count("Silent for 30 seconds, restarting stream") < 2; ++i) {
        if (h.services.lastSocket()->written.empty()) h.Answer();  // a new connection: answer it
        h.SendAudio(second);
        h.services.fakeClock.Advance(kSecond);
        if (writtenAtFirstRestart < 0 && h.connections() == 2) writtenAtFirstRestart = h.probe.written();
    }
    const size_t restarts = h.Count("Silent for 30 seconds, restarting stream");
    EXPECT_EQ(restarts, 2u);
    EXPECT_EQ(h.connections(), 3u);
    EXPECT_EQ(writtenAtFirstRestart, 31 * 44'100);  // 30.1 s of silence needs the 31st second
    // The second restart needed another full 30 s: the detector was reset.
    EXPECT_EQ(h.probe.written(), 62 * 44'100);
}

TEST(Lifecycle, WhenBothWatchdogsHoldTheSilenceOneFiresOnce) {
    LifecycleHarness h;
    h.StartAndConnect();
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
    h.engine->Start("https://radio.test/listen", -1);
    h.services.fakeClock.Advance(16 * kSecond);
    const std::string failure =
        "https stream URLs aren't supported yet: https://radio.test/listen; reconnecting in 5 seconds";
    EXPECT_EQ(h.log, (std::vector<std::string>{failure, failure, failure, failure}));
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
    h.engine->IDSamples = MakeID(44'100);
    h.engine->PlayIDNow();
    h.SendAudio(FramedCue());
    EXPECT_EQ(h.log.back(), "Tone cue ignored, Station ID already playing");
}
