// Loading a long Station ID: LoadSound on a 594 s MP3 (48 kHz stereo, 128 kbps)
// against libmpg123 decoding the same bytes alone, to the same format (mono
// float at 44,100 Hz, fed in pieces, every sample dropped as it comes), and
// LoadSound on the same sound as a 16-bit WAV. Prints the best of five runs in
// processor time (the machine is shared: wall time would measure the others).
//
// usage: bench_station_id_load [file.mp3]   (without a file, one is made with sox and lame)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/MP3Decoder.h"
#include "engine/SoundFiles.h"
#include "platform/SystemLibraryLoader.h"
#include "support/AudioFiles.h"

namespace {

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double Best(const std::function<size_t()>& run, size_t& result) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const double start = CpuSeconds();
        result = run();
        best = std::min(best, CpuSeconds() - start);
    }
    return best;
}

// libmpg123 alone, bound by name as the program binds it.
size_t BareDecode(const std::vector<char>& mp3) {
    platform::SystemLibraryLoader loader;
    auto library = loader.Open(engine::MP3Decoder::LibraryFileName());
    if (!library) return 0;
    auto init = reinterpret_cast<int (*)()>(library->Symbol("mpg123_init"));
    auto create = reinterpret_cast<void* (*)(const char*, int*)>(library->Symbol("mpg123_new"));
    auto param = reinterpret_cast<int (*)(void*, int, long, double)>(library->Symbol("mpg123_param"));
    auto none = reinterpret_cast<int (*)(void*)>(library->Symbol("mpg123_format_none"));
    auto format = reinterpret_cast<int (*)(void*, long, int, int)>(library->Symbol("mpg123_format"));
    auto open = reinterpret_cast<int (*)(void*)>(library->Symbol("mpg123_open_feed"));
    auto feed = reinterpret_cast<int (*)(void*, const unsigned char*, size_t)>(library->Symbol("mpg123_feed"));
    auto read = reinterpret_cast<int (*)(void*, void*, size_t, size_t*)>(library->Symbol("mpg123_read"));
    auto destroy = reinterpret_cast<void (*)(void*)>(library->Symbol("mpg123_delete"));
    init();
    int error = 0;
    void* mh = create(nullptr, &error);
    param(mh, 2, 0x24, 0.0);  // MPG123_ADD_FLAGS: mono mix, quiet
    param(mh, 3, 44100, 0.0);  // MPG123_FORCE_RATE
    none(mh);
    format(mh, 44100, 1, 0x200);  // mono, 32-bit float
    open(mh);
    std::vector<unsigned char> out(65536);
    size_t bytes = 0;
    for (size_t at = 0; at < mp3.size(); at += 4096) {
        feed(mh, reinterpret_cast<const unsigned char*>(mp3.data() + at), std::min<size_t>(4096, mp3.size() - at));
        for (;;) {
            size_t done = 0;
            int r = read(mh, out.data(), out.size(), &done);
            bytes += done;
            if (r != 0 && r != -11) break;
        }
    }
    destroy(mh);
    return bytes / sizeof(float);
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::ScratchDir dir("dz-bench-");
    std::filesystem::path mp3 = argc > 1 ? std::filesystem::path(argv[1]) : dir.path() / "long.mp3";
    const auto wav = dir.path() / "long.wav";
    if (argc <= 1) {
        std::printf("making a 594 s MP3 with sox and lame...\n");
        const std::string make = "sox -n -r 48000 -c 2 -b 16 '" + wav.string() +
                                 "' synth 594 pinknoise vol 0.3 && lame --quiet -b 128 '" + wav.string() + "' '" +
                                 mp3.string() + "'";
        if (std::system(make.c_str()) != 0) return 1;
    }
    std::ifstream in(mp3, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    platform::SystemLibraryLoader loader;

    const auto load = [&](const std::filesystem::path& file) {
        return [&loader, file] {
            std::string error;
            auto samples = engine::SoundFiles::LoadSound(file, 44100, error, loader);
            return samples ? samples->size() : size_t{0};
        };
    };
    size_t bare = 0, loaded = 0, wavLoaded = 0;
    const double bareTime = Best([&] { return BareDecode(bytes); }, bare);
    const double loadTime = Best(load(mp3), loaded);
    std::printf("libmpg123 alone: %.3f s  (%zu samples)\n", bareTime, bare);
    std::printf("LoadSound MP3:   %.3f s  (%zu samples)  ratio %.2f\n", loadTime, loaded, loadTime / bareTime);
    if (std::filesystem::exists(wav)) {
        const double wavTime = Best(load(wav), wavLoaded);
        std::printf("LoadSound WAV:   %.3f s  (%zu samples, %.0f MB)\n", wavTime, wavLoaded,
                    double(std::filesystem::file_size(wav)) / 1e6);
    }
    return loaded > 0 ? 0 : 1;
}
