#include "PortAudioSession.h"

#include <portaudio.h>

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
#else
void SilenceAudioLibraries() {}
#endif

}  // namespace

PortAudioSession::PortAudioSession() {
    // Once per process: PortAudio installs its own JACK error handler when it
    // connects to a server, and that one must not be replaced later.
    static std::once_flag silenced;
    std::call_once(silenced, SilenceAudioLibraries);
    mError = Pa_Initialize();
}

PortAudioSession::~PortAudioSession() {
    // A failed initialisation leaves nothing to terminate (PortAudio does not
    // count it).
    if (Ok()) Pa_Terminate();
}

}  // namespace platform
