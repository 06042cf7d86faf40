// The engine's whole audio path over a ten-minute MP3 (libmpg123 decoding,
// the ring, cue detection, block building), against libmpg123 decoding alone
// of the same bytes, in one run. Prints both times and their ratio.
//
// The bytes reach the engine at the file's own bit rate on the simulated clock,
// and a simulated device plays a block every 50 ms, so the engine runs as it
// would on the air. Every decoded sample must reach the device (all but a last
// part-block, which the pump never plays on its own): a run where the engine
// skipped, lost or added audio measures the wrong thing, so it says what went
// missing and exits with status 1.
//
// usage: bench_audio_path [file.mp3]   (without a file, one is made with lame)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/MP3Decoder.h"
#include "platform/SystemLibraryLoader.h"
#include "support/EngineProbe.h"

namespace {

constexpr size_t kChunkBytes = 4096;  // about a quarter of a second at 128 kbps
constexpr int64_t kRate = 44100;
constexpr int64_t kBlock = 2205;           // the pump's 50 ms block
constexpr int kRounds = 7;
constexpr int64_t kDrainMicroseconds = 5'000'000;  // more than the pre-roll and the device's queue

void Put16(std::ofstream& out, int v) { out.put(char(v & 0xFF)).put(char((v >> 8) & 0xFF)); }
void Put32(std::ofstream& out, uint32_t v) {
    Put16(out, int(v & 0xFFFF));
    Put16(out, int(v >> 16));
}

// Ten minutes of stereo program audio with a tone cue every minute, as lame
// would get it from a playout system: a 16-bit WAV, streamed to disk.
std::filesystem::path MakeTenMinuteMp3(const std::filesystem::path& dir) {
    const auto wav = dir / "ten-minutes.wav", mp3 = dir / "ten-minutes.mp3";
    const uint32_t rate = 44100, frames = 600 * rate;
    {
        std::ofstream out(wav, std::ios::binary);
        out.write("RIFF", 4);
        Put32(out, 36 + frames * 4);
        out.write("WAVEfmt ", 8);
        Put32(out, 16);
        Put16(out, 1);
        Put16(out, 2);
        Put32(out, rate);
        Put32(out, rate * 4);
        Put16(out, 4);
        Put16(out, 16);
        out.write("data", 4);
        Put32(out, frames * 4);
        uint32_t noise = 1;
        for (uint32_t i = 0; i < frames; ++i) {
            const uint32_t inMinute = i % (60 * rate);
            double l = 0, r = 0;
            if (inMinute >= 30 * rate && inMinute < 31 * rate) {
                // silence
            } else if (inMinute >= 31 * rate && inMinute < 31 * rate + rate / 2) {
                l = r = 0.5 * std::sin(2 * M_PI * 50.0 * i / rate);
            } else if (inMinute >= 31 * rate + rate / 2 && inMinute < 32 * rate + rate / 2) {
                // silence
            } else {
                noise = noise * 1664525u + 1013904223u;
                const double n = (double(noise >> 9) / double(1u << 23) - 0.5) * 0.1;
                l = 0.3 * std::sin(2 * M_PI * 220.0 * i / rate) + n;
                r = 0.3 * std::sin(2 * M_PI * 330.0 * i / rate) + n;
            }
            Put16(out, int(std::lround(l * 32767)));
            Put16(out, int(std::lround(r * 32767)));
        }
    }
    const std::string command = "lame --quiet -b 128 '" + wav.string() + "' '" + mp3.string() + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "lame failed: %s\n", command.c_str());
        std::exit(1);
    }
    std::filesystem::remove(wav);
    return mp3;
}

std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// libmpg123 alone: feed the bytes in network-sized chunks, read after each.
double DecodeOnly(const std::string& mp3, platform::LibraryLoader& libraries, int64_t& samples) {
    const auto t = std::chrono::steady_clock::now();
    engine::MP3Decoder decoder(libraries, 44100);
    samples = 0;
    for (size_t at = 0; at < mp3.size(); at += kChunkBytes) {
        decoder.Feed(std::string_view(mp3).substr(at, kChunkBytes));
        samples += int64_t(decoder.Read().size());
    }
    return Seconds(std::chrono::steady_clock::now() - t);
}

struct PathCounts {
    int64_t written = 0;  // samples decoded into the ring
    int64_t played = 0;   // samples the device played
    int64_t cues = 0;
};

// The engine: the same chunks arrive through its stream client, each after
// the air time of the previous one at `bytesPerSecond`; the pump runs on the
// simulated clock as time passes and a fake device plays a block every 50 ms.
// Once the last chunk is in, the clock runs on until the device has played
// what the pump can still build.
double WholePath(const std::string& mp3, platform::LibraryLoader& libraries, double bytesPerSecond,
                 PathCounts& counts) {
    testing_support::EngineHarness h;
    h.services.realLibraries = &libraries;
    h.services.audio.recordCalls = false;
    counts = {};
    h.engine->Log = [&](const std::string& m) { counts.cues += m.rfind("Tone cue detected", 0) == 0; };
    h.engine->IDSamples = testing_support::MakeID(3 * 44100);
    h.engine->Start("http://127.0.0.1:8000/listen", -1);
    h.out()->keepBlocks = false;
    auto player = h.services.fakeClock.NewTimer();
    player->SetPeriodMs(50);
    int64_t blocksPlayed = 0;
    player->SetAction([&] { blocksPlayed += h.out()->Play(1); });
    player->SetRunning(true);

    const auto t = std::chrono::steady_clock::now();
    auto* socket = h.services.lastSocket();
    socket->RaiseConnected();
    socket->Deliver("ICY 200 OK\r\n\r\n");
    int64_t elapsed = 0;  // microseconds on the simulated clock
    for (size_t at = 0; at < mp3.size(); at += kChunkBytes) {
        const std::string_view chunk = std::string_view(mp3).substr(at, kChunkBytes);
        socket->Deliver(std::string(chunk));
        // The chunk's air time, from the start so that rounding never adds up.
        const auto due = int64_t(std::llround(double(at + chunk.size()) * 1e6 / bytesPerSecond));
        h.services.fakeClock.Advance(due - elapsed);
        elapsed = due;
    }
    h.services.fakeClock.Advance(kDrainMicroseconds);
    const double seconds = Seconds(std::chrono::steady_clock::now() - t);
    counts.written = h.probe.written();
    counts.played = blocksPlayed * kBlock;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const auto dir = std::filesystem::temp_directory_path() / "dz-bench-audio-path";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = argc > 1 ? std::filesystem::path(argv[1]) : MakeTenMinuteMp3(dir);
    const std::string mp3 = ReadAll(file);
    platform::SystemLibraryLoader libraries;
    if (!engine::MP3Decoder::IsAvailable(libraries)) {
        std::fprintf(stderr, "%s is missing\n", engine::MP3Decoder::LibraryFileName());
        return 1;
    }

    // The file's own bit rate, from its length and the audio it decodes to.
    int64_t decodedSamples = 0;
    double decode = DecodeOnly(mp3, libraries, decodedSamples);
    if (decodedSamples <= 0) {
        std::fprintf(stderr, "bench_audio_path: %s decodes to no audio\n", file.c_str());
        return 1;
    }
    const double audio = double(decodedSamples) / double(kRate);
    const double bytesPerSecond = double(mp3.size()) / audio;

    // Paired runs, each pair back to back so both see the same machine. The
    // best of each is the steadier figure; the spread of the pairs' ratios
    // shows how much the machine wandered.
    double whole = 1e9;
    std::vector<double> ratios;
    PathCounts counts;
    for (int round = 0; round < kRounds; ++round) {
        const double decodeRound = round == 0 ? decode : DecodeOnly(mp3, libraries, decodedSamples);
        const double wholeRound = WholePath(mp3, libraries, bytesPerSecond, counts);
        decode = std::min(decode, decodeRound);
        whole = std::min(whole, wholeRound);
        ratios.push_back(wholeRound / decodeRound);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("MP3: %s, %.1f s of audio, %zu bytes, paced at %.0f bytes/s (%.1f kbps)\n", file.c_str(), audio,
                mp3.size(), bytesPerSecond, bytesPerSecond * 8 / 1000);
    std::printf("times are the best of %d runs\n", kRounds);
    std::printf("libmpg123 decoding alone: %.3f s (%.0fx real time), %lld samples\n", decode, audio / decode,
                static_cast<long long>(decodedSamples));
    std::printf("engine audio path:        %.3f s (%.0fx real time), %lld samples decoded, %lld played, %lld cues\n",
                whole, audio / whole, static_cast<long long>(counts.written), static_cast<long long>(counts.played),
                static_cast<long long>(counts.cues));
    std::printf("ratio engine / decoding:  %.2f (best against best; the %d paired runs' ratios: median %.2f, %.2f to %.2f)\n",
                whole / decode, kRounds, ratios[ratios.size() / 2], ratios.front(), ratios.back());

    // The pump builds whole blocks only: a last part-block stays in the ring.
    const int64_t unplayed = decodedSamples - counts.played;
    if (counts.written != decodedSamples || unplayed < 0 || unplayed >= kBlock) {
        std::fprintf(stderr,
                     "bench_audio_path: FAILED: libmpg123 decoded %lld samples, the engine decoded %lld and its "
                     "device played %lld (%lld not played, at most %lld may stay behind); the figures above do "
                     "not measure the whole path\n",
                     static_cast<long long>(decodedSamples), static_cast<long long>(counts.written),
                     static_cast<long long>(counts.played), static_cast<long long>(unplayed),
                     static_cast<long long>(kBlock - 1));
        return 1;
    }
    return 0;
}
