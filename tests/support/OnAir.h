#pragma once

// What the engine puts on the air, worked out independently, and held against
// what the paced test device captured: the real-time end-to-end tests (the
// engine in-process, and the whole program as a process of its own) share
// these.
//
// The stream is a signal the test computes, encoded by lame; the reference is
// libmpg123's decode of the same bytes, through the engine's own MP3Decoder
// fed the same chunks per connection; the cues are where the engine's
// detector finds them; the splices replace the stream with the Station ID
// and then silence.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CueDetector.h"
#include "engine/MP3Decoder.h"
#include "engine/Radevazavidor.h"
#include "platform/SystemLibraryLoader.h"
#include "support/AudioFiles.h"
#include "support/Mp3Encoder.h"

namespace testsupport {

inline constexpr int64_t kRate = engine::Radevazavidor::kRate;
inline constexpr int64_t kBlock = engine::Radevazavidor::kBlock;
inline constexpr int64_t kSpliceSilence = engine::Radevazavidor::kSpliceSilence;

// Whether `program` is on the PATH.
inline bool Installed(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- The test stream ----

// Program audio: a sine wandering around 330 Hz with a little noise, loud
// enough never to count as silence and different at every sample.
inline void AppendProgram(std::vector<double>& signal, int64_t count, std::mt19937& random) {
    std::uniform_real_distribution<double> noise(-0.02, 0.02);
    for (int64_t i = 0; i < count; ++i) {
        const double t = double(signal.size()) / kRate;
        const double frequency = 330.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.5 * t);
        signal.push_back(0.3 * std::sin(2 * std::numbers::pi * frequency * t) + noise(random));
    }
}

// A tone cue as the network sends it: 50 Hz framed by digital silence (MP3
// coding keeps digital zero at zero, and its noise from the program and the
// tone dies out within a few milliseconds).
inline void AppendToneCue(std::vector<double>& signal, int64_t quietBefore, int64_t tone, int64_t quietAfter) {
    signal.insert(signal.end(), size_t(quietBefore), 0.0);
    for (int64_t i = 0; i < tone; ++i) signal.push_back(0.5 * std::sin(2 * std::numbers::pi * 50.0 * double(i) / kRate));
    signal.insert(signal.end(), size_t(quietAfter), 0.0);
}

// The signal as the network sends it: 44.1 kHz stereo (both channels alike),
// 128 kbps CBR, encoded by lame.
inline std::string NetworkMP3(const std::vector<double>& mono) {
    std::vector<double> stereo;
    stereo.reserve(2 * mono.size());
    for (double x : mono) stereo.insert(stereo.end(), {x, x});
    const support::ByteVector bytes = support::EncodeMP3(stereo, 2, 44100, "-b 128 --cbr");
    return std::string(bytes.begin(), bytes.end());
}

// Where each MPEG audio frame of the file begins (the first is lame's
// information frame). Decoding may start afresh at any of them.
inline std::vector<size_t> FrameStarts(std::string_view mp3) {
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

// The first frame boundary at or after byte `at`; npos when there is none.
inline size_t FrameBoundaryFrom(std::string_view mp3, size_t at) {
    const std::vector<size_t> frames = FrameStarts(mp3);
    const auto found = std::find_if(frames.begin(), frames.end(), [&](size_t start) { return start >= at; });
    return found == frames.end() ? std::string_view::npos : *found;
}

// What a fresh MP3Decoder (as each connection of the engine gets one) makes of
// the bytes [from, to), fed in the server's chunks. libmpg123 decodes the same
// bytes to the same samples however they are chunked, so this is exactly what
// that connection writes into the ring. A decoder that starts mid-stream
// lacks what the frames before its first byte left in the bit reservoir, so
// its first frames decode to silence: that is the stream as decoded.
inline std::vector<float> ReferenceDecode(std::string_view mp3, size_t from, size_t to, size_t chunkBytes) {
    platform::SystemLibraryLoader libraries;
    engine::MP3Decoder decoder(libraries, kRate);
    std::vector<float> samples;
    for (size_t at = from; at < to; at += chunkBytes) {
        decoder.Feed(mp3.substr(at, std::min(chunkBytes, to - at)));
        const std::vector<float> more = decoder.Read();
        samples.insert(samples.end(), more.begin(), more.end());
    }
    return samples;
}

// The cues the engine's detector reports for one connection's samples, which
// the engine writes from absolute position `start` on, right after a reset.
inline std::vector<int64_t> DetectedCues(const std::vector<float>& samples, int64_t start) {
    engine::CueDetector detector(kRate);
    std::vector<int64_t> cues;
    for (size_t at = 0; at < samples.size(); at += 1152) {
        const size_t n = std::min<size_t>(1152, samples.size() - at);
        const int64_t found = detector.Process(std::span<const float>(samples).subspan(at, n), start + int64_t(at));
        if (found >= 0) cues.push_back(found);
    }
    return cues;
}

// The cue by the detector's rule, worked out directly: its 50 ms blocks are
// counted from the first sample a connection decodes, and with the tone
// framed by digital silence the first window that is not silent is the one
// whose newer block holds the tone's first sound. The cue is that block's
// first sample. `quietFrom` is an index inside the silence before the tone.
inline int64_t CueByRule(const std::vector<float>& samples, int64_t start, size_t quietFrom) {
    size_t onset = quietFrom;
    while (onset < samples.size() && std::fabs(samples[onset]) <= 1e-3f) ++onset;
    return start + int64_t(onset) / kBlock * kBlock;
}

// A Station ID that nothing in the stream resembles: a sweep from 1 to 3 kHz
// at amplitude 0.5.
inline std::vector<float> SweepID(int64_t length) {
    std::vector<float> id(static_cast<size_t>(length));
    const double seconds = double(length) / kRate;
    for (int64_t i = 0; i < length; ++i) {
        const double t = double(i) / kRate;
        id[size_t(i)] = float(0.5 * std::sin(2 * std::numbers::pi * (1000.0 * t + 1000.0 * t * t / seconds)));
    }
    return id;
}

// ---- What goes on the air ----

// What the rules put on the air from absolute position 0 on: the decoded
// stream, with the ID from each cue on, then 0.7 s of silence, then the stream
// at its own position again (what lay under the splice is dropped). Only
// whole 50 ms blocks are queued, so a last partial block never plays.
inline std::vector<float> OnAir(std::vector<float> stream, const std::vector<int64_t>& cues,
                                const std::vector<float>& id) {
    for (int64_t cue : cues) {
        const int64_t end = std::min<int64_t>(cue + int64_t(id.size()) + kSpliceSilence, int64_t(stream.size()));
        for (int64_t p = cue; p < end; ++p) stream[size_t(p)] = p - cue < int64_t(id.size()) ? id[size_t(p - cue)] : 0.0f;
    }
    stream.resize(stream.size() / kBlock * kBlock);
    return stream;
}

inline bool Same(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// What the capture shows, held against what the rules put on the air.
struct AirCheck {
    std::string fault;    // empty when the capture is right; else what went wrong, and where
    int64_t gap = 0;      // samples of silence at the one place a gap was allowed
    int64_t shift = 0;    // the captured frame where stream position 0 was heard
};

// The capture (interleaved stereo) must hold `expected` bit for bit on both
// channels from its first sound on, and nothing but silence after it. Silence
// may be added at one stream position only, `gapAt` (-1: nowhere), and the
// stream must go on there exactly where it stopped. Up to `tailAllowance`
// samples at the end may be missing (silence instead): PortAudio's ALSA stop
// drops what the device still holds. `cues` and `idLength` only name the
// region of a fault.
inline AirCheck CheckOnAir(const std::vector<float>& capture, const std::vector<float>& expected,
                           const std::vector<int64_t>& cues, int64_t idLength, int64_t gapAt, int64_t tailAllowance) {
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
    const int64_t capturedFirst = FirstNonZeroFrame(capture);
    if (capturedFirst < 0) {
        check.fault = "the capture holds only silence";
        return check;
    }
    // Position p of the stream was heard at captured frame shift + p.
    int64_t shift = capturedFirst - expectedFirst;
    check.shift = shift;
    if (shift < 0) {
        check.fault = "sound was captured before the stream's first sample could play";
        return check;
    }

    const auto region = [&](int64_t p) {
        for (size_t k = 0; k < cues.size(); ++k) {
            const int64_t cue = cues[k];
            const std::string which = cues.size() > 1 ? " of cue " + std::to_string(k + 1) : "";
            if (p >= cue && p < cue + idLength) return "Station ID" + which + ", sample " + std::to_string(p - cue);
            if (p >= cue + idLength && p < cue + idLength + kSpliceSilence)
                return "silence after the ID" + which + ", sample " + std::to_string(p - cue - idLength);
        }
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

// Lines for a failure message, one per line, indented.
inline std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

}  // namespace testsupport
