// The resident memory of the window over a day of hourly Station ID reloads:
// an 8-second stereo WAV (the longest ID a station should use) loaded 24 times
// by the window's own loader thread, on fake engine services (no sound card, no
// network). Prints VmRSS after each reload; memory that grows with every reload
// shows as a rising column, memory the first reload leaves in the allocator's
// pools as a single step that then stays flat.
//
// usage: bench_station_id_reloads [reloads]   (24 when not given)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <malloc.h>

#include <QApplication>

#include "app/MainWindow.h"
#include "engine/Radevazavidor.h"
#include "fakes/FakeWindowServices.h"
#include "support/AudioFiles.h"
#include "support/SoundFileBuilder.h"

namespace {

// VmRSS and VmHWM of this process, in kB.
std::pair<long, long> ResidentKB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long rss = 0, hwm = 0;
    while (status >> key) {
        if (key == "VmRSS:") status >> rss;
        else if (key == "VmHWM:") status >> hwm;
    }
    return {rss, hwm};
}

class ReloadingWindow final : public app::MainWindow {
public:
    using MainWindow::MainWindow;
    using MainWindow::FinishStationIDLoads;
};

}  // namespace

int main(int argc, char** argv) {
    const int reloads = argc > 1 ? std::atoi(argv[1]) : 24;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testsupport::ScratchDir config("dz-bench-config-");
    testsupport::ScratchDir program("dz-bench-program-");
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        std::filesystem::permissions(config.path(), std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", config.path().c_str(), 1);
    }
    QApplication application(argc, argv);

    std::vector<double> values(size_t(8 * 44100 * 2));
    for (size_t i = 0; i < values.size(); ++i) values[i] = double(i % 200) / 800.0;
    const support::ByteVector wav = support::Wav(1, 2, 44100, 16, support::Samples(values, 16, true));
    std::ofstream(program.path() / "Station ID.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));

    fakes::FakeWindowServices services;
    services.programFolder = QString::fromStdString(program.path().string());
    ReloadingWindow window(services);
    window.Engine = std::make_unique<engine::Radevazavidor>(services.engine());

    const auto [startRss, startHwm] = ResidentKB();
    std::printf("before the first load: VmRSS %ld kB\n", startRss);
    long first = 0, firstInUse = 0;
    for (int i = 1; i <= reloads; ++i) {
        window.LoadStationID();
        if (!window.FinishStationIDLoads(std::chrono::seconds(60)) || !window.Engine->IDSamples) {
            std::fprintf(stderr, "load %d did not finish with a Station ID\n", i);
            return 1;
        }
        QCoreApplication::processEvents();  // as the running program's event loop would
        const auto [rss, hwm] = ResidentKB();
        if (i == 1) first = rss;
        // The bytes the program holds on the heap, apart from what the allocator keeps for reuse.
        const long inUse = long(mallinfo2().uordblks / 1024);
        if (i == 1) firstInUse = inUse;
        std::printf("load %2d: VmRSS %ld kB (%+ld kB since the first load), VmHWM %ld kB, heap in use %ld kB (%+ld kB)\n",
                    i, rss, rss - first, hwm, inUse, inUse - firstInUse);
    }
    return 0;
}
