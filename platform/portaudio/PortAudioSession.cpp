#include "PortAudioSession.h"

#include <portaudio.h>

#include <atomic>
#include <mutex>

#ifdef __linux__
#include <dlfcn.h>
#endif

namespace platform {

namespace {

#ifdef __linux__
void IgnoreJackMessage(const char*) {}
void IgnoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

// PortAudio's JACK and ALSA back ends probe at initialisation and their
// libraries report every failed probe on stderr ("Cannot connect to server
// socket", cards that are not there). None of it is for the people running
// the program. The handlers are found at run time, so that there is no link
// dependency on JACK, and nothing happens when a library is absent.
void SilenceAudioLibraries() {
    using JackHandlerSetter = void (*)(void (*)(const char*));
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using AlsaHandlerSetter = int (*)(AlsaHandler);
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto set = reinterpret_cast<JackHandlerSetter>(dlsym(RTLD_DEFAULT, name))) set(IgnoreJackMessage);
    }
    if (auto set = reinterpret_cast<AlsaHandlerSetter>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")))
        set(IgnoreAlsaMessage);
}

// PortAudio's JACK back end keeps a client of its own on the server it found
// at initialisation, and terminating closes it with an assertion that the
// close succeeds: once that server has gone, terminating aborts the process.
// A fresh client tells whether the server is still there.
bool JackServerGone() {
    if (Pa_HostApiTypeIdToHostApiIndex(paJACK) < 0) return false;
    using Open = void* (*)(const char*, int, int*, ...);
    using Close = int (*)(void*);
    auto open = reinterpret_cast<Open>(dlsym(RTLD_DEFAULT, "jack_client_open"));
    auto close = reinterpret_cast<Close>(dlsym(RTLD_DEFAULT, "jack_client_close"));
    if (!open || !close) return false;
    constexpr int kJackNoStartServer = 0x01;
    int status = 0;
    void* client = open("dz-server-check", kJackNoStartServer, &status);
    if (!client) return true;
    close(client);
    return false;
}
#else
void SilenceAudioLibraries() {}
bool JackServerGone() { return false; }
#endif

// Sessions alive in this process; PortAudio really terminates only with the last.
std::atomic<int> sessions{0};

}  // namespace

PortAudioSession::PortAudioSession() {
    // Once per process: PortAudio installs its own JACK error handler when it
    // connects to a server, and that one must not be replaced later.
    static std::once_flag silenced;
    std::call_once(silenced, SilenceAudioLibraries);
    mError = Pa_Initialize();
    if (Ok()) ++sessions;
}

PortAudioSession::~PortAudioSession() {
    // A failed initialisation leaves nothing to terminate (PortAudio does not
    // count it).
    if (!Ok()) return;
    // Left initialised rather than aborting the program; a later session
    // shares it as it stands.
    if (--sessions == 0 && JackServerGone()) return;
    Pa_Terminate();
}

}  // namespace platform
