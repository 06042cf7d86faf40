// libFuzzer target: any bytes, as a Station ID file. The first byte picks the
// file's name (ending in ".mp3" or not) and the target rate; the rest is the
// file. MP3 data goes through the real libmpg123.
//
// Beyond the sanitizers' own checks, every input must give either samples and
// no error text, or nothing and an error text; samples are never none, never
// more than the longest sound allowed, and every one is a number.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "engine/MP3Decoder.h"
#include "engine/SoundFiles.h"
#include "platform/SystemLibraryLoader.h"

namespace {

platform::SystemLibraryLoader gLoader;
// Held open for the whole run, so that each decoder finds the library already
// loaded instead of loading and unloading it for every input.
std::unique_ptr<platform::SharedLibrary> gKeepLoaded;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_sound_files: broken promise: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gKeepLoaded = gLoader.Open(engine::MP3Decoder::LibraryFileName());
    if (!gKeepLoaded) {
        std::fprintf(stderr, "fuzz_sound_files: %s is needed to fuzz MP3 decoding\n",
                     engine::MP3Decoder::LibraryFileName());
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int64_t kRates[] = {44100, 48000, 22050, 8000};
    const uint8_t choice = data[0];
    const std::string name = (choice & 1) ? "Station ID.mp3" : "Station ID.wav";
    const int64_t rate = kRates[(choice >> 1) & 3];

    std::string error = "(untouched)";
    auto samples = engine::SoundFiles::LoadSoundBytes(std::span<const uint8_t>(data + 1, size - 1), name, rate,
                                                      error, gLoader);
    if (samples) {
        Require(error.empty(), "samples came with an error text");
        Require(samples->size() <= static_cast<size_t>(engine::SoundFiles::kMaxSeconds * rate),
                "longer than the longest sound allowed");
        Require(!samples->empty(), "an empty sound");
        for (float s : *samples) Require(std::isfinite(s), "a sample that is not a number");
    } else {
        Require(!error.empty() && error != "(untouched)", "nothing came back without an error text");
    }
    return 0;
}
