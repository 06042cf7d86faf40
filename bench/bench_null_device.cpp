// The output stream playing silence on ALSA's null device, which takes audio
// as fast as it is given: nothing but the stream's own pace holds its callback
// thread back. Prints the process's CPU over the run as a share of one core
// (a callback that spins takes a whole one).
//
// usage: bench_null_device [seconds]   (default 10)

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/portaudio/RealPortAudioBufferedStream.h"
#include "platform/portaudio/RealPortAudioLibrary.h"

namespace {

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (!(seconds > 0.0)) {
        std::fprintf(stderr, "usage: bench_null_device [seconds]\n");
        return 2;
    }
    setenv("ALSA_CONFIG_PATH", DZ_NULL_DEVICE_CONFIG, 1);
    setenv("JACK_NO_START_SERVER", "1", 1);

    platform::RealPortAudioLibrary library;
    auto stream = library.NewBufferedStream();
    stream->SetNoUnderflow(true);
    if (const int64_t error = stream->OpenDefaultStream(2, 44100.0)) {
        std::fprintf(stderr, "the null device did not open: %s\n", library.ErrorText(error).c_str());
        return 1;
    }
    const std::vector<float> block(platform::PortAudioBufferedStream::kBlockFrames, 0.0f);
    stream->AddFloatAudioStereo(block, block);
    if (const int64_t error = stream->Start()) {
        std::fprintf(stderr, "the null device did not start: %s\n", library.ErrorText(error).c_str());
        return 1;
    }
    // Past the start-up burst, which fills the device's own buffer at once.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = CpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const bool active = stream->IsStreamActive() == 1;
    stream->Stop();
    stream->Close();

    std::printf("playing silence on the null device: %.3f s of CPU in %.3f s, %.2f %% of a core%s\n", cpu, wall,
                100.0 * cpu / wall, active ? "" : " (the stream stopped)");
    return active ? 0 : 1;
}
