// The whole engine on the real parts, in real time: the system clock and Qt's
// timers and sockets, libmpg123 decoding a real MP3 made by lame, a loopback
// stream server on 127.0.0.1, and PortAudio's default output on the paced JACK
// device (support/paced-device.sh), whose recorder captures exactly what went
// on the air. The capture is checked sample for sample against what the rules
// put on the air: the stream as libmpg123 decodes it, with the Station ID
// spliced in at the tone cue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/Radevazavidor.h"
#include "platform/qt/QtEngineServices.h"
#include "support/EngineProbe.h"
#include "support/LoopbackServer.h"
#include "support/OnAir.h"
#include "support/PacedDevice.h"
#include "support/QtEventLoop.h"

namespace {

using namespace std::chrono_literals;
using engine::Radevazavidor;
using testing::ElementsAre;
using testing::MatchesRegex;
using Clock = std::chrono::steady_clock;

using testsupport::AirCheck;
using testsupport::AirFaultPlayingAgainOnlyAfterXruns;
using testsupport::AirVerdict;
using testsupport::CheckOnAir;
using testsupport::CueByRule;
using testsupport::Installed;
using testsupport::Joined;
using testsupport::kBlock;
using testsupport::kRate;
using testsupport::OnAir;

constexpr double kBytesPerSecond = 16000;  // 128 kbps
constexpr size_t kChunkBytes = 1000;       // what the server sends at a time
const std::string kHeader = support::Response("HTTP/1.0 200 OK");
const std::string kToneCueLogged = "Tone cue detected [0-9]+\\.[0-9] s before air";

// ---- The test stream ----

// The layout of the stream's signal, in samples at 44,100 Hz.
constexpr int64_t kProgramBeforeCue = 12 * kRate;  // 12 s of program
// The tone begins 1,100 samples into a 50 ms block of the first connection's
// grid, far from either edge, so that no rounding decides which block holds it.
constexpr int64_t kQuietBeforeTone = kRate + 1100;
constexpr int64_t kToneSamples = 10 * kBlock;  // 500 ms of 50 Hz
constexpr int64_t kQuietAfterTone = kRate;
constexpr int64_t kProgramAfterCue = 2 * kRate;

// 16.5 s as the network sends it: program, a tone cue framed by a second of
// digital silence on each side, then program again. 44.1 kHz stereo (both
// channels alike), 128 kbps CBR.
const std::string& TestStream() {
    static const std::string mp3 = [] {
        std::mt19937 random(20240501);
        std::vector<double> mono;
        testsupport::AppendProgram(mono, kProgramBeforeCue, random);
        testsupport::AppendToneCue(mono, kQuietBeforeTone, kToneSamples, kQuietAfterTone);
        testsupport::AppendProgram(mono, kProgramAfterCue, random);
        return testsupport::NetworkMP3(mono);
    }();
    return mp3;
}

std::vector<float> ReferenceDecode(const std::string& mp3, size_t from, size_t to) {
    return testsupport::ReferenceDecode(mp3, from, to, kChunkBytes);
}

// The one cue the engine's detector reports for one connection's samples, or -1.
int64_t DetectedCue(const std::vector<float>& samples, int64_t start) {
    const std::vector<int64_t> cues = testsupport::DetectedCues(samples, start);
    return cues.size() == 1 ? cues.front() : -1;
}

// A 1.5 s Station ID.
Radevazavidor::Samples StationID() {
    return std::make_shared<const std::vector<float>>(testsupport::SweepID(3 * kRate / 2));
}

// ---- Running the engine ----

struct Played {
    std::vector<std::string> events;  // log lines, and "IDFinished()", in the order raised
    std::vector<float> capture;       // what the device played, interleaved stereo
    double outputLatency = 0.0;
    int64_t written = 0;              // samples the engine decoded into its ring
    int64_t deviceXruns = 0;          // as the paced device reported them
};

// The lines that mark the air running dry and playing again, taken out of
// `events` and counted: when they come among the others depends on how the
// look-ahead stands at that moment.
struct DeadAir {
    int dry = 0, back = 0;
};
DeadAir TakeDeadAirLines(std::vector<std::string>& events) {
    DeadAir seen;
    std::erase_if(events, [&](const std::string& line) {
        // A repeat within a minute comes as a summary line with its count.
        std::string e = line;
        int times = 1;
        if (const size_t at = e.rfind(" (repeated "); at != std::string::npos) {
            times = std::stoi(e.substr(at + 11));
            e.resize(at);
        }
        if (e == "Stream ran dry: dead air until 2.5 s of audio are buffered") return seen.dry += times, true;
        if (e == "Stream audio back on the air") return seen.back += times, true;
        return false;
    });
    return seen;
}

class EngineEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!Installed("jackd") || !Installed("jack_capture"))
            GTEST_SKIP() << "jackd or jack_capture is not installed: the paced audio device needs them";
        if (!Installed("lame")) GTEST_SKIP() << "lame is not installed: the test stream is made with it";
    }

    // Plays `url` on the engine with the Station ID loaded until the server
    // has sent everything (`allSent`), the engine has decoded `decoded`
    // samples and played all it can; then stops and reads the capture.
    void Play(const std::string& url, const std::atomic<bool>& allSent, int64_t decoded, Played& run) {
        testsupport::PacedDevice device;
        // Before the first PortAudio object: PortAudio finds its devices when it starts.
        ASSERT_EQ(device.Start(), "");
        support::QtApp();
        {
            platform::QtEngineServices services;
            Radevazavidor engine(services);
            engine::RadevazavidorProbe probe{engine};
            engine.Log = [&](const std::string& message) { run.events.push_back(message); };
            engine.IDFinished = [&] { run.events.push_back("IDFinished()"); };
            engine.IDSamples = StationID();
            engine.Start(url, -1);
            ASSERT_TRUE(probe.hasOutput()) << Joined(run.events);
            run.outputLatency = probe.outputLatency();

            // Played out: all decoded, less than a block left (which never
            // plays), nothing left in the output queue.
            const bool playedOut = support::SpinUntil(
                [&] {
                    return allSent && probe.written() >= decoded && probe.written() - probe.sent() < kBlock &&
                           engine.OutputDelaySeconds() <= run.outputLatency + 1e-9;
                },
                90s);
            run.written = probe.written();
            // The device still holds up to its latency.
            support::SpinFor(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::duration<double>(run.outputLatency) + 500ms));
            engine.Stop();
            EXPECT_TRUE(playedOut) << "decoded " << run.written << " of " << decoded << " samples, "
                                   << engine.LookaheadSeconds() << " s not played; log:" << Joined(run.events);
        }
        support::FlushDeferredDeletes();
        device.Stop();
        run.capture = device.ReadCapture();
        run.deviceXruns = device.Xruns();
    }
};

// Real-time streaming at 16,000 bytes/s from the first byte: the look-ahead
// is the 2.5 s pre-roll, and the cue is found about 1.5 s before it airs.
TEST_F(EngineEndToEnd, SplicesTheStationIDExactlyAtTheToneCue) {
    const std::string& mp3 = TestStream();
    const std::vector<float> stream = ReferenceDecode(mp3, 0, mp3.size());

    // The first connection's samples go into the ring from position 0 on, and
    // its detector's block grid starts there, so the reference decode's
    // indices are the engine's absolute positions. The cue, where the ID's
    // first sample goes, is the start of the 50 ms block that holds the
    // tone's first sound: less than a block before the tone itself.
    const int64_t cue = DetectedCue(stream, 0);
    ASSERT_GE(cue, 0) << "the test stream's tone cue is not found in its decoded samples";
    ASSERT_EQ(cue, CueByRule(stream, 0, size_t(kProgramBeforeCue + kRate / 2)));
    const Radevazavidor::Samples id = StationID();
    const std::vector<float> expected = OnAir(stream, {cue}, *id);

    const auto play = [&](AirVerdict& verdict) {
        std::atomic<bool> allSent = false;  // before the server, whose script uses it until it is gone
        support::LoopbackServer server;
        server.AddScript([&](support::Connection& c) {
            if (c.ReadRequest().empty() || !c.Send(kHeader)) return;
            c.Stream(mp3, {.bytesPerSecond = kBytesPerSecond, .chunkBytes = kChunkBytes});
            allSent = true;
            c.AwaitPeerClose(60s);  // held open: no reconnect at the end of the file
        });

        Played run;
        ASSERT_NO_FATAL_FAILURE(Play(server.Url("/stream"), allSent, int64_t(stream.size()), run));

        EXPECT_EQ(run.written, int64_t(stream.size())) << "every decoded sample goes into the ring";
        // The air goes dead once, at the end of the file.
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events.back(), "Stream ran dry: dead air until 2.5 s of audio are buffered");
        const DeadAir deadAir = TakeDeadAirLines(run.events);
        EXPECT_EQ(deadAir.dry, 1);
        EXPECT_EQ(deadAir.back, 0);
        EXPECT_THAT(run.events, ElementsAre("Connected (HTTP/1.0 200 OK)", MatchesRegex(kToneCueLogged),
                                            "Played Station ID (Auto Tone)", "Returned to VEK Stream", "IDFinished()"));
        verdict.fault =
            CheckOnAir(run.capture, expected, {cue}, int64_t(id->size()), -1, std::lround(run.outputLatency * kRate)).fault;
        verdict.deviceXruns = run.deviceXruns;
    };
    EXPECT_EQ(AirFaultPlayingAgainOnlyAfterXruns(play), "");
}

// The server drops the connection after 10 s of audio at a frame boundary;
// 5 s later the engine reconnects and gets the rest of the file from there, as
// a live server would send it. The new connection's audio follows the old
// one's in the ring. The tone cue comes on the new connection, so it is found
// on that connection's block grid, counted from where the old audio ended.
struct Outage {
    const char* name;
    size_t burstBytes;  // sent at once at the start of the first connection
    bool ringRunsDry;
};
void PrintTo(const Outage& outage, std::ostream* out) { *out << outage.name; }

class EngineReconnect : public EngineEndToEnd, public testing::WithParamInterface<Outage> {};

TEST_P(EngineReconnect, PlaysEveryDecodedSampleOnceInOrder) {
    const Outage outage = GetParam();
    const std::string& mp3 = TestStream();
    const size_t cut = testsupport::FrameBoundaryFrom(mp3, 160'000);
    ASSERT_NE(cut, std::string::npos) << "no frame boundary found after 10 s of the test stream";

    // Each connection has a fresh decoder. One that starts mid-stream lacks
    // what the frames before its first byte left in the bit reservoir, and
    // its first two frames decode to silence: that is the stream as decoded,
    // and it plays like any other.
    const std::vector<float> first = ReferenceDecode(mp3, 0, cut);
    const std::vector<float> second = ReferenceDecode(mp3, cut, mp3.size());
    std::vector<float> stream = first;
    stream.insert(stream.end(), second.begin(), second.end());

    const int64_t joined = int64_t(first.size());
    const int64_t cue = DetectedCue(second, joined);
    ASSERT_GE(cue, 0) << "the tone cue is not found in the second connection's samples";
    ASSERT_EQ(cue, CueByRule(second, joined, size_t(kProgramBeforeCue + kRate / 2 - joined)));
    const Radevazavidor::Samples id = StationID();
    const std::vector<float> expected = OnAir(stream, {cue}, *id);

    const auto play = [&](AirVerdict& verdict) {
        // Declared before the server, whose scripts use them until it is gone.
        std::atomic<bool> allSent = false;
        std::atomic<int64_t> droppedAt = 0, reconnectedAt = 0;  // steady-clock ticks
        support::LoopbackServer server;
        server.AddScript([&](support::Connection& c) {
            if (c.ReadRequest().empty() || !c.Send(kHeader)) return;
            c.Stream(mp3, {.bytesPerSecond = kBytesPerSecond, .chunkBytes = kChunkBytes, .burstBytes = outage.burstBytes,
                           .limitBytes = int64_t(cut)});
            droppedAt = Clock::now().time_since_epoch().count();  // no later than the engine can see it
            c.Close();
        });
        server.AddScript([&](support::Connection& c) {
            reconnectedAt = Clock::now().time_since_epoch().count();
            if (c.ReadRequest().empty() || !c.Send(kHeader)) return;
            c.Stream(mp3, {.bytesPerSecond = kBytesPerSecond, .chunkBytes = kChunkBytes, .startAt = cut});
            allSent = true;
            c.AwaitPeerClose(60s);
        });

        Played run;
        ASSERT_NO_FATAL_FAILURE(Play(server.Url("/stream"), allSent, int64_t(stream.size()), run));

        EXPECT_EQ(server.Accepted(), 2);
        EXPECT_GE(Clock::duration(reconnectedAt - droppedAt), 5s) << "the reconnect waits 5 s after the drop";
        EXPECT_EQ(run.written, int64_t(stream.size())) << "every decoded sample goes into the ring";
        // Dead air at the end of the file, and during the outage when the ring ran dry there.
        const DeadAir deadAir = TakeDeadAirLines(run.events);
        EXPECT_EQ(deadAir.dry, outage.ringRunsDry ? 2 : 1);
        EXPECT_EQ(deadAir.back, outage.ringRunsDry ? 1 : 0);
        EXPECT_THAT(run.events,
                    ElementsAre("Connected (HTTP/1.0 200 OK)", "Server closed the connection; reconnecting in 5 seconds",
                                "Connected (HTTP/1.0 200 OK)", MatchesRegex(kToneCueLogged), "Played Station ID (Auto Tone)",
                                "Returned to VEK Stream", "IDFinished()"));

        // Only whole blocks are queued, so a ring that runs dry stops at the last
        // whole block of the old connection's audio, with the rest (less than a
        // block) left in the ring. Output then waits for a fresh 2.5 s pre-roll
        // of new audio, and goes on from exactly that position.
        const int64_t gapAt = outage.ringRunsDry ? joined / kBlock * kBlock : -1;
        const AirCheck air =
            CheckOnAir(run.capture, expected, {cue}, int64_t(id->size()), gapAt, std::lround(run.outputLatency * kRate));
        verdict.fault = air.fault;
        verdict.deviceXruns = run.deviceXruns;
        if (outage.ringRunsDry && air.fault.empty()) {
            // The pre-roll, less what the old connection left, cannot arrive
            // faster than the server's real time (one chunk leaves at once).
            const double refill = double(Radevazavidor::kPreRoll - (joined - gapAt)) / kRate - kChunkBytes / kBytesPerSecond;
            EXPECT_GE(double(air.gap) / kRate, refill) << "output resumed before a fresh pre-roll";
        }
    };
    EXPECT_EQ(AirFaultPlayingAgainOnlyAfterXruns(play), "");
}

INSTANTIATE_TEST_SUITE_P(
    Outages, EngineReconnect,
    testing::Values(
        // 8 s came in a burst: the look-ahead outlasts the 5 s until the
        // reconnect, and the old connection's last sample is followed on the
        // air by the new connection's first.
        Outage{"LookAheadOutlastsTheOutage", 128'000, false},
        // Real time from the first byte: the 2.5 s look-ahead runs out half
        // way through the outage, and the air falls silent until the new
        // connection has refilled the pre-roll.
        Outage{"RingRunsDry", 0, true}),
    [](const testing::TestParamInfo<Outage>& info) { return std::string(info.param.name); });

}  // namespace
