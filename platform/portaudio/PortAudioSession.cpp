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

// PortAudio's JACK back end opens a client of its own on the server it finds
// at initialisation and keeps it until PortAudio terminates, which shuts it
// down asserting that this succeeds. When that server goes away, the client
// is dead for good, whatever server comes up later: terminating then aborts
// the process, or, once a later client has connected libjack to a new server
// of the same name, crashes it. PortAudio cannot be initialised afresh
// without terminating first, so from then on it stays up for the rest of the
// process, and its JACK devices fail to open (the other host APIs, the
// default output included, open their devices anew each time and play on).
//
// Whether PortAudio's client is still connected is not something PortAudio
// tells, and a client opened at the end cannot tell it either: it connects
// to whichever server runs by then. So a client of our own, opened beside
// PortAudio's and never activated, watches the same server and hears of its
// shutdown when PortAudio's client does. All JACK functions are found at run
// time, as above.
class JackWatch {
public:
    // After PortAudio really initialised: watches the server its JACK back
    // end connected to, if it connected to one.
    void Begin() {
        mClient = nullptr;
        if (Pa_HostApiTypeIdToHostApiIndex(paJACK) < 0) return;
        using OnShutdown = void (*)(void*, void (*)(void*), void*);
        auto onShutdown = reinterpret_cast<OnShutdown>(dlsym(RTLD_DEFAULT, "jack_on_shutdown"));
        if (!onShutdown) return;
        mClient = OpenClient("dz-output-watch");
        // The server was there a moment ago for PortAudio; now it is not.
        if (!mClient) {
            mLost = true;
            return;
        }
        onShutdown(mClient, [](void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }, &mLost);
    }

    // Before PortAudio would terminate: true when its JACK client has lost its
    // server, and then for ever after.
    bool Lost() {
        if (mLost) return true;
        if (!mClient) return false;
        // The shutdown notice comes on JACK's own thread; a server that went
        // away a moment ago may not have sent it yet, but it takes no client.
        void* probe = OpenClient("dz-output-check");
        if (!probe) {
            mLost = true;
            return true;
        }
        CloseClient(probe);
        return mLost;
    }

    // What JACK has told so far: cheap, and only a moment behind Lost.
    bool Told() const { return mLost; }

    // After PortAudio terminated, its client closed with the server alive.
    void End() {
        if (mClient) CloseClient(mClient);
        mClient = nullptr;
    }

private:
    static void* OpenClient(const char* name) {
        using Open = void* (*)(const char*, int, int*, ...);
        auto open = reinterpret_cast<Open>(dlsym(RTLD_DEFAULT, "jack_client_open"));
        if (!open) return nullptr;
        constexpr int kJackNoStartServer = 0x01;
        int status = 0;
        return open(name, kJackNoStartServer, &status);
    }
    static void CloseClient(void* client) {
        using Close = int (*)(void*);
        if (auto close = reinterpret_cast<Close>(dlsym(RTLD_DEFAULT, "jack_client_close"))) close(client);
    }

    // Never closed once its server has gone: closing a dead client is what
    // PortAudio's own termination trips over.
    void* mClient = nullptr;
    std::atomic<bool> mLost{false};
};
#else
void SilenceAudioLibraries() {}
class JackWatch {
public:
    void Begin() {}
    bool Lost() { return false; }
    bool Told() const { return false; }
    void End() {}
};
#endif

// PortAudio's initialisation and termination, and the bookkeeping beside
// them, one at a time.
std::mutex lifecycle;
// Sessions alive in this process; PortAudio really terminates only with the last.
int sessions = 0;
// PortAudio left initialised for the rest of the process (see JackWatch):
// later sessions share it as it stands.
bool keptUp = false;
JackWatch jack;

}  // namespace

PortAudioSession::PortAudioSession() {
    // Once per process: PortAudio installs its own JACK error handler when it
    // connects to a server, and that one must not be replaced later.
    static std::once_flag silenced;
    std::call_once(silenced, SilenceAudioLibraries);
    std::lock_guard lock(lifecycle);
    mError = Pa_Initialize();
    if (!Ok()) return;
    if (++sessions == 1 && !keptUp) jack.Begin();
}

bool PortAudioSession::JackLost() const { return Ok() && jack.Told(); }

bool PortAudioSession::CheckJackLost() const {
    if (!Ok()) return false;
    std::lock_guard lock(lifecycle);
    return jack.Lost();
}

bool PortAudioSession::OnJack(int64_t device) const {
    if (!Ok() || device < 0 || !FitsInPaInt(device)) return false;
    const PaHostApiIndex jackApi = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(PaDeviceIndex(device));
    return jackApi >= 0 && info && info->hostApi == jackApi;
}

PortAudioSession::~PortAudioSession() {
    // A failed initialisation leaves nothing to terminate (PortAudio does not
    // count it).
    if (!Ok()) return;
    std::lock_guard lock(lifecycle);
    if (--sessions > 0 || keptUp) {
        // Only counts down: PortAudio stays initialised while another
        // session holds it, or, kept up, for good.
        Pa_Terminate();
        return;
    }
    if (jack.Lost()) {
        keptUp = true;
        return;
    }
    Pa_Terminate();
    jack.End();
}

}  // namespace platform
