// The whole engine on the real parts, in real time: the system clock and Qt's
// timers and sockets, libmpg123 decoding a real MP3 made by lame, a loopback
// stream server on 127.0.0.1, and PortAudio's default output on the paced JACK
// device (support/paced-device.sh), whose recorder captures exactly what went
// on the air. The capture is checked sample for sample against what the rules
// put on the air: the stream as libmpg123 decodes it, with the Station ID
// spliced in at the tone cue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/CueDetector.h"
#include "engine/MP3Decoder.h"
#include "engine/Radevazavidor.h"
#include "platform/SystemLibraryLoader.h"
#include "platform/qt/QtEngineServices.h"
#include "support/AudioFiles.h"
#include "support/EngineProbe.h"
#include "support/LoopbackServer.h"
#include "support/Mp3Encoder.h"
#include "support/PacedDevice.h"
#include "support/QtEventLoop.h"

namespace {

using namespace std::chrono_literals;
using engine::Radevazavidor;
using testing::ElementsAre;
using testing::MatchesRegex;
using Clock = std::chrono::steady_clock;

constexpr int64_t kRate = Radevazavidor::kRate;
constexpr int64_t kBlock = Radevazavidor::kBlock;
constexpr int64_t kSpliceSilence = Radevazavidor::kSpliceSilence;
constexpr double kBytesPerSecond = 16000;  // 128 kbps
constexpr size_t kChunkBytes = 1000;       // what the server sends at a time
const std::string kHeader = support::Response("HTTP/1.0 200 OK");
const std::string kToneCueLogged = "Tone cue detected [0-9]+\\.[0-9] s before air";

bool Installed(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- The test stream ----

// The layout of the stream's signal, in samples at 44,100 Hz.
constexpr int64_t kProgramBeforeCue = 12 * kRate;  // 12 s of program
// The tone begins 1,100 samples into a 50 ms block of the first connection's
// grid, far from either edge, so that no rounding decides which block holds it.
constexpr int64_t kQuietBeforeTone = kRate + 1100;
constexpr int64_t kToneSamples = 10 * kBlock;  // 500 ms of 50 Hz
constexpr int64_t kQuietAfterTone = kRate;
constexpr int64_t kProgramAfterCue = 2 * kRate;

// Program audio: a sine wandering around 330 Hz with a little noise, loud
// enough never to count as silence and different at every sample.
void AppendProgram(std::vector<double>& signal, int64_t count, std::mt19937& random) {
    std::uniform_real_distribution<double> noise(-0.02, 0.02);
    for (int64_t i = 0; i < count; ++i) {
        const double t = double(signal.size()) / kRate;
        const double frequency = 330.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.5 * t);
        signal.push_back(0.3 * std::sin(2 * std::numbers::pi * frequency * t) + noise(random));
    }
}

// 16.5 s as the network sends it: program, a tone cue framed by a second of
// digital silence on each side (MP3 coding keeps digital zero at zero, and
// its noise from the program and the tone dies out within a few milliseconds),
// then program again. 44.1 kHz stereo (both channels alike), 128 kbps CBR.
const std::string& TestStream() {
    static const std::string mp3 = [] {
        std::mt19937 random(20240501);
        std::vector<double> mono;
        AppendProgram(mono, kProgramBeforeCue, random);
        mono.insert(mono.end(), size_t(kQuietBeforeTone), 0.0);
        for (int64_t i = 0; i < kToneSamples; ++i) mono.push_back(0.5 * std::sin(2 * std::numbers::pi * 50.0 * double(i) / kRate));
        mono.insert(mono.end(), size_t(kQuietAfterTone), 0.0);
        AppendProgram(mono, kProgramAfterCue, random);
        std::vector<double> stereo;
        for (double x : mono) stereo.insert(stereo.end(), {x, x});
        const support::ByteVector bytes = support::EncodeMP3(stereo, 2, 44100, "-b 128 --cbr");
        return std::string(bytes.begin(), bytes.end());
    }();
    return mp3;
}

// Where each MPEG audio frame of the file begins (the first is lame's
// information frame). Decoding may start afresh at any of them.
std::vector<size_t> FrameStarts(const std::string& mp3) {
    static const int kKbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    std::vector<size_t> starts;
    size_t at = 0;
    while (at + 4 <= mp3.size()) {
        const auto byte = [&](size_t i) { return uint8_t(mp3[at + i]); };
        // MPEG-1 layer III at 44.1 kHz only: what lame made of our WAV.
        if (byte(0) != 0xFF || (byte(1) & 0xFE) != 0xFA || (byte(2) & 0x0C) != 0) break;
        const int kbps = kKbps[byte(2) >> 4];
        if (kbps == 0) break;
        starts.push_back(at);
        at += size_t(144 * kbps * 1000 / 44100 + ((byte(2) >> 1) & 1));
    }
    return starts;
}

// What a fresh MP3Decoder (as each connection of the engine gets one) makes of
// the bytes [from, to), fed in the server's chunks. libmpg123 decodes the same
// bytes to the same samples however they are chunked, so this is exactly what
// that connection writes into the ring.
std::vector<float> ReferenceDecode(const std::string& mp3, size_t from, size_t to) {
    platform::SystemLibraryLoader libraries;
    engine::MP3Decoder decoder(libraries, kRate);
    std::vector<float> samples;
    for (size_t at = from; at < to; at += kChunkBytes) {
        decoder.Feed(std::string_view(mp3).substr(at, std::min(kChunkBytes, to - at)));
        const std::vector<float> more = decoder.Read();
        samples.insert(samples.end(), more.begin(), more.end());
    }
    return samples;
}

// The cue the engine's detector reports for one connection's samples, which
// the engine writes from absolute position `start` on, right after a reset.
int64_t DetectedCue(const std::vector<float>& samples, int64_t start) {
    engine::CueDetector detector(kRate);
    int64_t cue = -1;
    for (size_t at = 0; at < samples.size(); at += 1152) {
        const size_t n = std::min<size_t>(1152, samples.size() - at);
        const int64_t found = detector.Process(std::span<const float>(samples).subspan(at, n), start + int64_t(at));
        if (found >= 0) cue = found;
    }
    return cue;
}

// The cue by the detector's rule, worked out directly: its 50 ms blocks are
// counted from the first sample a connection decodes, and with the tone
// framed by digital silence the first window that is not silent is the one
// whose newer block holds the tone's first sound. The cue is that block's
// first sample. `quietFrom` is an index inside the silence before the tone.
int64_t CueByRule(const std::vector<float>& samples, int64_t start, size_t quietFrom) {
    size_t onset = quietFrom;
    while (onset < samples.size() && std::fabs(samples[onset]) <= 1e-3f) ++onset;
    return start + int64_t(onset) / kBlock * kBlock;
}

// A Station ID that nothing in the stream resembles: a 1.5 s sweep from 1 to
// 3 kHz at amplitude 0.5.
Radevazavidor::Samples StationID() {
    const int64_t length = 3 * kRate / 2;
    auto id = std::make_shared<std::vector<float>>(size_t(length));
    const double seconds = double(length) / kRate;
    for (int64_t i = 0; i < length; ++i) {
        const double t = double(i) / kRate;
        (*id)[size_t(i)] = float(0.5 * std::sin(2 * std::numbers::pi * (1000.0 * t + 1000.0 * t * t / seconds)));
    }
    return id;
}

// ---- What goes on the air ----

// What the rules put on the air from absolute position 0 on: the decoded
// stream, with the ID from the cue on, then 0.7 s of silence, then the stream
// at its own position again (what lay under the splice is dropped). Only
// whole 50 ms blocks are queued, so a last partial block never plays.
std::vector<float> OnAir(std::vector<float> stream, int64_t cue, const std::vector<float>& id) {
    const int64_t end = std::min<int64_t>(cue + int64_t(id.size()) + kSpliceSilence, int64_t(stream.size()));
    for (int64_t p = cue; p < end; ++p) stream[size_t(p)] = p - cue < int64_t(id.size()) ? id[size_t(p - cue)] : 0.0f;
    stream.resize(stream.size() / kBlock * kBlock);
    return stream;
}

bool Same(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// What the capture shows, held against what the rules put on the air.
struct AirCheck {
    std::string fault;    // empty when the capture is right; else what went wrong, and where
    int64_t gap = 0;      // samples of silence at the one place a gap was allowed
};

// The capture (interleaved stereo) must hold `expected` bit for bit on both
// channels from its first sound on, and nothing but silence after it. Silence
// may be added at one stream position only, `gapAt` (-1: nowhere), and the
// stream must go on there exactly where it stopped. Up to `tailAllowance`
// samples at the end may be missing (silence instead): PortAudio's ALSA stop
// drops what the device still holds.
AirCheck CheckOnAir(const std::vector<float>& capture, const std::vector<float>& expected, int64_t cue,
                    int64_t idLength, int64_t gapAt, int64_t tailAllowance) {
    AirCheck check;
    const int64_t frames = int64_t(capture.size() / 2);
    for (int64_t f = 0; f < frames; ++f)
        if (!Same(capture[size_t(2 * f)], capture[size_t(2 * f + 1)])) {
            check.fault = "left and right differ at captured frame " + std::to_string(f);
            return check;
        }
    std::vector<float> mono(static_cast<size_t>(frames));
    for (int64_t f = 0; f < frames; ++f) mono[size_t(f)] = capture[size_t(2 * f)];
    const auto zerosFrom = [&](int64_t f) {
        int64_t zeros = 0;
        while (f + zeros < frames && mono[size_t(f + zeros)] == 0.0f) ++zeros;
        return zeros;
    };

    const int64_t expectedFirst =
        int64_t(std::find_if(expected.begin(), expected.end(), [](float x) { return x != 0.0f; }) - expected.begin());
    const int64_t capturedFirst = testsupport::FirstNonZeroFrame(capture);
    if (capturedFirst < 0) {
        check.fault = "the capture holds only silence";
        return check;
    }
    // Position p of the stream was heard at captured frame shift + p.
    int64_t shift = capturedFirst - expectedFirst;
    if (shift < 0) {
        check.fault = "sound was captured before the stream's first sample could play";
        return check;
    }

    const auto region = [&](int64_t p) {
        if (p >= cue && p < cue + idLength) return "Station ID sample " + std::to_string(p - cue);
        if (p >= cue + idLength && p < cue + idLength + kSpliceSilence)
            return "silence after the ID, sample " + std::to_string(p - cue - idLength);
        return std::string("stream");
    };
    const int64_t end = int64_t(expected.size());
    for (int64_t p = 0; p < end; ++p) {
        if (p == gapAt) {
            check.gap = zerosFrom(shift + p);
            shift += check.gap;
        }
        const int64_t f = shift + p;
        if (f < frames && Same(mono[size_t(f)], expected[size_t(p)])) continue;
        // A dropped tail is short, and silence to the end.
        if (end - p <= tailAllowance && f + zerosFrom(f) >= frames) break;

        check.fault = "at stream position " + std::to_string(p) + " of " + std::to_string(end) + " (" + region(p) + "): ";
        if (f >= frames) {
            check.fault += "the capture ends";
            return check;
        }
        check.fault += "played " + std::to_string(mono[size_t(f)]) + ", expected " + std::to_string(expected[size_t(p)]);
        const int64_t zeros = zerosFrom(f);
        if (zeros > 0 && f + zeros < frames && Same(mono[size_t(f + zeros)], expected[size_t(p)]))
            check.fault += "; a gap of " + std::to_string(zeros) + " samples of silence, then the stream goes on where it stopped";
        return check;
    }
    for (int64_t f = shift + end; f < frames; ++f)
        if (mono[size_t(f)] != 0.0f) {
            check.fault = "sound after the end of the stream, " + std::to_string(f - shift - end) + " samples after it";
            return check;
        }
    return check;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

// ---- Running the engine ----

struct Played {
    std::vector<std::string> events;  // log lines, and "IDFinished()", in the order raised
    std::vector<float> capture;       // what the device played, interleaved stereo
    double outputLatency = 0.0;
    int64_t written = 0;              // samples the engine decoded into its ring
};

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
    const std::vector<float> expected = OnAir(stream, cue, *id);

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
    EXPECT_THAT(run.events, ElementsAre("Connected (HTTP/1.0 200 OK)", MatchesRegex(kToneCueLogged),
                                        "Played Station ID (Auto Tone)", "Returned to VEK Stream", "IDFinished()"));
    const AirCheck air = CheckOnAir(run.capture, expected, cue, int64_t(id->size()), -1, std::lround(run.outputLatency * kRate));
    EXPECT_EQ(air.fault, "");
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
    const std::vector<size_t> frames = FrameStarts(mp3);
    const auto cutFrame = std::find_if(frames.begin(), frames.end(), [](size_t at) { return at >= 160'000; });
    ASSERT_NE(cutFrame, frames.end()) << "no frame boundary found after 10 s of the test stream";
    const size_t cut = *cutFrame;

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
    const std::vector<float> expected = OnAir(stream, cue, *id);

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
        CheckOnAir(run.capture, expected, cue, int64_t(id->size()), gapAt, std::lround(run.outputLatency * kRate));
    EXPECT_EQ(air.fault, "");
    if (outage.ringRunsDry) {
        // The pre-roll, less what the old connection left, cannot arrive
        // faster than the server's real time (one chunk leaves at once).
        const double refill = double(Radevazavidor::kPreRoll - (joined - gapAt)) / kRate - kChunkBytes / kBytesPerSecond;
        EXPECT_GE(double(air.gap) / kRate, refill) << "output resumed before a fresh pre-roll";
    }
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
