#pragma once

// Scratch folders and the raw audio files that the test audio devices write:
// interleaved stereo 32-bit floats, little-endian, silence before (and often
// after) what was played.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "dz-test-") {
        std::random_device seed;
        std::mt19937_64 random(uint64_t(seed()) << 32 ^ seed());
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            mPath = base / (prefix + std::to_string(random() % 1'000'000'000'000));
            if (std::filesystem::create_directory(mPath)) return;
        }
        throw std::runtime_error("cannot create a folder in " + base.string());
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return mPath; }

private:
    std::filesystem::path mPath;
};

// Every float in the file (none when it is missing).
inline std::vector<float> ReadRawFloats(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

inline bool SilentFrame(const std::vector<float>& stereo, size_t frame) {
    return stereo[2 * frame] == 0.0f && stereo[2 * frame + 1] == 0.0f;
}

// The index of the first stereo frame with a sample that is not zero, or -1.
inline int64_t FirstNonZeroFrame(const std::vector<float>& stereo) {
    for (size_t frame = 0; frame < stereo.size() / 2; ++frame)
        if (!SilentFrame(stereo, frame)) return int64_t(frame);
    return -1;
}

// The frames that are not silence, in order: what was played, with the
// silence a device adds before, between and after taken out.
inline std::vector<float> NonSilentFrames(const std::vector<float>& stereo) {
    std::vector<float> kept;
    for (size_t frame = 0; frame < stereo.size() / 2; ++frame) {
        if (SilentFrame(stereo, frame)) continue;
        kept.push_back(stereo[2 * frame]);
        kept.push_back(stereo[2 * frame + 1]);
    }
    return kept;
}

// Empty when both hold the same floats bit for bit, else where they first
// differ (a readable failure message instead of two huge vectors).
inline std::string FirstDifference(const std::vector<float>& actual, const std::vector<float>& expected) {
    const size_t common = std::min(actual.size(), expected.size());
    for (size_t i = 0; i < common; ++i) {
        if (std::memcmp(&actual[i], &expected[i], sizeof(float)) != 0)
            return "sample " + std::to_string(i) + " (frame " + std::to_string(i / 2) + (i % 2 ? ", right" : ", left") +
                   ") is " + std::to_string(actual[i]) + ", expected " + std::to_string(expected[i]);
    }
    if (actual.size() != expected.size())
        return std::to_string(actual.size()) + " samples, expected " + std::to_string(expected.size());
    return "";
}

}  // namespace testsupport
