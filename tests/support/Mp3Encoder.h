#pragma once

// Real MP3 files for tests, made by `lame` from a signal the test computes:
// the samples go into a 16-bit WAV in a private temporary folder, lame encodes
// it, and the MP3's bytes come back.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/AudioFiles.h"
#include "support/SoundFileBuilder.h"

namespace support {

// A folder of its own under the system's temporary folder, removed with the object.
using TempDir = testsupport::ScratchDir;

inline void WriteFile(const std::filesystem::path& file, const ByteVector& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

inline ByteVector ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return ByteVector(std::istreambuf_iterator<char>(in), {});
}

// `seconds` of a sine per channel, interleaved; a channel of amplitude 0 is silent.
inline std::vector<double> Sines(uint32_t rate, double seconds, const std::vector<double>& frequencies,
                                 const std::vector<double>& amplitudes) {
    const size_t frames = static_cast<size_t>(std::lround(rate * seconds));
    std::vector<double> out;
    out.reserve(frames * frequencies.size());
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < frequencies.size(); ++c)
            out.push_back(amplitudes[c] * std::sin(2 * std::numbers::pi * frequencies[c] * i / rate));
    return out;
}

// Encodes interleaved samples with lame; `options` are lame's own (bit rate,
// channel mode). Throws when lame is missing or fails.
inline ByteVector EncodeMP3(const std::vector<double>& interleaved, uint16_t channels, uint32_t rate,
                            const std::string& options = "-b 128") {
    TempDir dir;
    auto wav = dir.path() / "in.wav";
    auto mp3 = dir.path() / "out.mp3";
    WriteFile(wav, Wav(1, channels, rate, 16, Samples(interleaved, 16, true)));
    std::string command = "lame --quiet " + options + " '" + wav.string() + "' '" + mp3.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("lame failed: " + command);
    return ReadFile(mp3);
}

}  // namespace support
