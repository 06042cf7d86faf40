#pragma once

// Station ID sound files: RIFF/WAVE, AIFF/AIFC or MP3, at any rate and with
// any number of channels, read whole and turned into mono float samples at the
// rate the caller asks for. Nothing here keeps state; every call stands alone.
//
// Every failure gives nothing (nullopt) and an error text for the caller to
// log. A file chosen by hand may be anything, so every field is read inside
// the file's bytes whatever its lengths and offsets say, and files, rates and
// lengths far beyond any Station ID are refused rather than loaded. So is
// whatever would play as noise or as nothing: anything but a regular file,
// compressed AIFC, float samples that are not numbers, a file whose samples
// stop before its header says they do (one still being copied), and a sound
// of no samples at all.
//
// A load may take a second for a long MP3: callers that keep audio flowing
// call it away from the thread that does.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/SharedLibrary.h"

namespace engine::SoundFiles {

// The largest file read at all.
constexpr uint64_t kMaxFileBytes = 256ull << 20;
// Sample rates, of the file and of the result, outside this range are refused.
constexpr double kMinRate = 1.0;
constexpr double kMaxRate = 1'000'000.0;
// The longest sound delivered, in seconds at the target rate.
constexpr int64_t kMaxSeconds = 600;

std::optional<std::vector<float>> LoadSound(const std::filesystem::path& file, int64_t rate, std::string& error,
                                            platform::LibraryLoader& libraries);

// What LoadSound does once it has the file's bytes; `fileName` serves only to
// tell an MP3 file by its ending.
std::optional<std::vector<float>> LoadSoundBytes(std::span<const uint8_t> bytes, const std::string& fileName,
                                                 int64_t rate, std::string& error,
                                                 platform::LibraryLoader& libraries);

std::optional<std::vector<float>> LoadWAV(std::span<const uint8_t> bytes, int64_t rate, std::string& error);
std::optional<std::vector<float>> LoadAIFF(std::span<const uint8_t> bytes, int64_t rate, std::string& error);

// The 80-bit big-endian extended float at `offset`; 0.0 when its ten bytes are
// not all inside `bytes`. The sign is ignored.
double ReadExtended(std::span<const uint8_t> bytes, size_t offset);

// Mixes interleaved integer or float samples down to mono and brings them to
// `targetRate`. `unsignedBytes`: 8-bit samples are offset by 128 (WAV), not
// signed (AIFF and AIFC).
std::optional<std::vector<float>> DecodePCM(std::span<const uint8_t> bytes, size_t offset, size_t byteCount,
                                            int channels, int bits, bool isFloat, bool littleEndian,
                                            bool unsignedBytes, double sourceRate, int64_t targetRate,
                                            std::string& error);

// Linear interpolation, without filtering; the last sample is held past the end.
std::vector<float> Resample(const std::vector<float>& samples, double sourceRate, int64_t targetRate);

}  // namespace engine::SoundFiles
