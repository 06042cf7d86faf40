#include "ShutdownSignals.h"

#include <utility>

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <stdexcept>

#include <QSocketNotifier>
#endif

namespace app {

#ifdef Q_OS_UNIX

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The pipe's write end, for the handler; -1 while no object is installed.
volatile sig_atomic_t gWriteEnd = -1;
int gReadEnd = -1;
struct sigaction gPrevious[std::size(kSignals)];

extern "C" void OnShutdownSignal(int signalNumber) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = write(gWriteEnd, &byte, 1);
    errno = savedErrno;
}

void SetDefaultActions() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i)
        if (gPrevious[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &action, nullptr);
}

}  // namespace

ShutdownSignals::ShutdownSignals(std::function<void()> onSignal) : mOnSignal(std::move(onSignal)) {
    if (gWriteEnd >= 0) throw std::logic_error("the shutdown signals are already handled");
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("no pipe for the shutdown signals");
    for (int end : ends) {
        fcntl(end, F_SETFD, FD_CLOEXEC);
        // Never block: not the handler on a full pipe, nor the loop on an empty one.
        fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    gReadEnd = ends[0];
    gWriteEnd = ends[1];

    mNotifier = new QSocketNotifier(gReadEnd, QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, [this] { SignalReceived(); });

    struct sigaction action = {};
    action.sa_handler = OnShutdownSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a system call it interrupts, in whichever thread, carries on
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], nullptr, &gPrevious[i]);
        // Ignored when the program started (SIGINT, for a job a script put in
        // the background): it stays ignored, as the one who started it wants.
        if (gPrevious[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &action, nullptr);
    }
}

ShutdownSignals::~ShutdownSignals() {
    // The handlers go first, so that none writes to a closed descriptor.
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
    delete mNotifier;
    close(gReadEnd);
    close(gWriteEnd);
    gReadEnd = -1;
    gWriteEnd = -1;
}

void ShutdownSignals::SignalReceived() {
    unsigned char bytes[16];
    while (read(gReadEnd, bytes, sizeof bytes) > 0) {
    }
    if (mReceived) return;
    mReceived = true;
    SetDefaultActions();
    if (mOnSignal) mOnSignal();
}

#else

ShutdownSignals::ShutdownSignals(std::function<void()> onSignal) : mOnSignal(std::move(onSignal)) {}
ShutdownSignals::~ShutdownSignals() = default;
void ShutdownSignals::SignalReceived() {}

#endif

}  // namespace app
