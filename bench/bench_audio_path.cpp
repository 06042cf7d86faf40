// The engine's whole audio path over a ten-minute MP3 (libmpg123 decoding,
// the ring, cue detection, block building), against libmpg123 decoding alone
// of the same bytes, in one run. Prints both times and their ratio.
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

// The engine: the same chunks arrive through its stream client; the pump runs
// on the simulated clock as time passes and a fake device takes the blocks.
double WholePath(const std::string& mp3, platform::LibraryLoader& libraries, int64_t& samples, int64_t& cues) {
    testing_support::EngineHarness h;
    h.services.realLibraries = &libraries;
    h.services.audio.recordCalls = false;
    cues = 0;
    h.engine->Log = [&](const std::string& m) { cues += m.rfind("Tone cue detected", 0) == 0; };
    h.engine->IDSamples = testing_support::MakeID(3 * 44100);
    h.engine->Start("http://127.0.0.1:8000/listen", -1);
    h.out()->keepBlocks = false;
    auto player = h.services.fakeClock.NewTimer();
    player->SetPeriodMs(50);
    player->SetAction([&] { h.out()->Play(1); });
    player->SetRunning(true);

    const auto t = std::chrono::steady_clock::now();
    auto* socket = h.services.lastSocket();
    socket->RaiseConnected();
    socket->Deliver("ICY 200 OK\r\n\r\n");
    for (size_t at = 0; at < mp3.size(); at += kChunkBytes) {
        socket->Deliver(mp3.substr(at, kChunkBytes));
        h.services.fakeClock.Advance(int64_t(kChunkBytes) * 1'000'000 / 16'000);  // the chunk's air time
    }
    const double seconds = Seconds(std::chrono::steady_clock::now() - t);
    samples = h.probe.written();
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

    // Best of three of each, interleaved, so both see the same machine.
    double decode = 1e9, whole = 1e9;
    int64_t decodedSamples = 0, pathSamples = 0, cues = 0;
    for (int round = 0; round < 3; ++round) {
        decode = std::min(decode, DecodeOnly(mp3, libraries, decodedSamples));
        whole = std::min(whole, WholePath(mp3, libraries, pathSamples, cues));
    }
    const double audio = double(decodedSamples) / 44100.0;
    std::printf("MP3: %s, %.1f s of audio, %zu bytes\n", file.c_str(), audio, mp3.size());
    std::printf("libmpg123 decoding alone: %.3f s (%.0fx real time)\n", decode, audio / decode);
    std::printf("engine audio path:        %.3f s (%.0fx real time), %lld samples, %lld cues\n", whole,
                audio / whole, static_cast<long long>(pathSamples), static_cast<long long>(cues));
    std::printf("ratio engine / decoding:  %.2f\n", whole / decode);
    return pathSamples == decodedSamples ? 0 : 1;
}
