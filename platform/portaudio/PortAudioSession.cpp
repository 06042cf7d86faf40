#include "PortAudioSession.h"

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <dlfcn.h>
#endif

namespace platform {

bool JackStatusSaysServerGone(int64_t status) {
    constexpr int64_t kJackServerFailed = 0x10;
    return (status & kJackServerFailed) != 0;
}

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
//
// JACK's notice comes on its own thread, and a server that went away a moment
// ago may not have sent it yet; a probe client opened then tells, as nothing
// answers at a dead server's socket. Nothing else says a server is gone: one
// that refuses a client (its client limit, a time-out on a busy machine) is
// still there, still runs PortAudio's callback, and must be treated as such.
//
// A server that hangs (stopped, deadlocked) never answers an open at all:
// libjack waits on its socket without end, and JACK's own time-outs are
// seconds long where it has any. The callers are the event loop's, so the
// probe runs on a thread of its own and they wait for it kProbeWait at most;
// one that gets no answer in time carries on as though the server were
// there. A dead server answers at once, so the wait costs nothing where the
// probe matters. The answer is kept when it comes late and says gone. Only one
// probe runs at a time: a later check waits on the one in flight rather than
// queue another behind the same hung server (libjack takes its opens one at
// a time anyway).
class JackWatch {
public:
    // How long a check waits for its probe.
    static constexpr std::chrono::milliseconds kProbeWait{200};

    // What a check found of the server.
    enum class Server {
        Gone,      // its shutdown notice came, or nothing answers at its socket
        Answered,  // it took the probe's client: it is there
        Unknown,   // no word yet, or it refused the probe's client
    };

    // After PortAudio really initialised: watches the server its JACK back
    // end connected to, if it connected to one.
    void Begin() {
        mClient = nullptr;
        mWatching = false;
        if (Pa_HostApiTypeIdToHostApiIndex(paJACK) < 0) return;
        using OnShutdown = void (*)(void*, void (*)(void*), void*);
        auto onShutdown = reinterpret_cast<OnShutdown>(dlsym(RTLD_DEFAULT, "jack_on_shutdown"));
        if (!onShutdown || !Find<OpenFunction>("jack_client_open")) return;
        mWatching = true;
        int status = 0;
        mClient = OpenClient(PortAudioSession::kJackWatchName, status);
        if (!mClient) {
            // The server was there a moment ago for PortAudio. Unless it is
            // gone now, the probe watches it without this client.
            if (JackStatusSaysServerGone(status)) mLost = true;
            return;
        }
        onShutdown(mClient, [](void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }, &mLost);
    }

    // Whether PortAudio's JACK client is known to have lost its server: true
    // then for ever after. Waits kProbeWait at most.
    bool Lost() { return Check() == Server::Gone; }

    // Before PortAudio would terminate: only a client whose server is there
    // closes cleanly (one whose server has gone aborts the process, and one
    // on a hung server hangs it), so anything short of an answer keeps
    // PortAudio up. Waits kProbeWait at most.
    bool MayTerminate() { return !mWatching || Check() == Server::Answered; }

    // What JACK has told so far: cheap, and only a moment behind Lost.
    bool Told() const { return mLost; }

    // After PortAudio terminated, its client closed with the server alive.
    void End() {
        if (mClient) CloseClient(mClient);
        mClient = nullptr;
    }

private:
    using OpenFunction = void* (*)(const char*, int, int*, ...);
    using CloseFunction = int (*)(void*);

    // One probe's answer, shared with the thread that finds it.
    struct Probe {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<Server> answer;
    };

    Server Check() {
        if (mLost) return Server::Gone;
        if (!mWatching) return Server::Unknown;
        if (!mProbe || ProbeAnswer(*mProbe)) mProbe = StartProbe(&mLost);
        std::optional<Server> answer;
        if (mProbe) {
            std::unique_lock lock(mProbe->mutex);
            mProbe->answered.wait_for(lock, kProbeWait, [&] { return mProbe->answer.has_value(); });
            answer = mProbe->answer;
        }
        return mLost ? Server::Gone : answer.value_or(Server::Unknown);
    }

    static std::optional<Server> ProbeAnswer(Probe& probe) {
        std::lock_guard lock(probe.mutex);
        return probe.answer;
    }

    // Null when no thread could be started. The thread outlives the watch
    // should it hang: it holds its own share of the answer, and `lost` is in
    // static storage.
    static std::shared_ptr<Probe> StartProbe(std::atomic<bool>* lost) {
        auto probe = std::make_shared<Probe>();
        try {
            std::thread([probe, lost] {
                int status = 0;
                Server answer = Server::Unknown;
                if (void* client = OpenClient(PortAudioSession::kJackProbeName, status)) {
                    CloseClient(client);
                    answer = Server::Answered;
                } else if (JackStatusSaysServerGone(status)) {
                    answer = Server::Gone;
                    lost->store(true);
                }
                std::lock_guard lock(probe->mutex);
                probe->answer = answer;
                probe->answered.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            return nullptr;
        }
        return probe;
    }

    template <class Function>
    static Function Find(const char* name) {
        return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
    }
    static void* OpenClient(const char* name, int& status) {
        auto open = Find<OpenFunction>("jack_client_open");
        if (!open) return nullptr;
        constexpr int kJackNoStartServer = 0x01;
        return open(name, kJackNoStartServer, &status);
    }
    static void CloseClient(void* client) {
        if (auto close = Find<CloseFunction>("jack_client_close")) close(client);
    }

    // Never closed once its server has gone: closing a dead client is what
    // PortAudio's own termination trips over.
    void* mClient = nullptr;
    // PortAudio has a JACK client, and libjack is there to ask about it.
    bool mWatching = false;
    std::atomic<bool> mLost{false};
    std::shared_ptr<Probe> mProbe;  // the one in flight, or the last one
};
#else
void SilenceAudioLibraries() {}
class JackWatch {
public:
    void Begin() {}
    bool Lost() { return false; }
    bool MayTerminate() { return true; }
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
    if (!jack.MayTerminate()) {
        keptUp = true;
        return;
    }
    Pa_Terminate();
    jack.End();
}

}  // namespace platform
