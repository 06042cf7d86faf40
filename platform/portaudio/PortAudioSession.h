#pragma once

#include <cstdint>
#include <limits>

namespace platform {

// One hold on PortAudio: initialises it on construction and terminates it on
// destruction. PortAudio counts these, so every object that talks to it holds
// its own session and stays usable whichever other object goes first.
class PortAudioSession {
public:
    PortAudioSession();
    ~PortAudioSession();
    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;

    bool Ok() const { return mError == 0; }
    // 0, or PortAudio's error code from its initialisation.
    int64_t Error() const { return mError; }

    // True once the JACK server that PortAudio's JACK devices were found on
    // has gone away, even if a server of that name is back: PortAudio's
    // client on it is dead for good. Its JACK streams then never play again,
    // and stopping or closing a started one waits (minutes) for a server
    // that is not there. Gone means JACK's shutdown notice came, or nothing
    // answers at the server's socket; a server that refuses a client is
    // still there. JackLost is what is known so far and costs nothing;
    // CheckJackLost also asks the server, for the moment before JACK's notice
    // arrives, and waits a fifth of a second at most for its answer (a hung
    // server gives none: it is not taken as gone).
    bool JackLost() const;
    bool CheckJackLost() const;
    // The names of the JACK clients that watch PortAudio's server beside
    // PortAudio's own client (see JackLost).
    static constexpr const char* kJackWatchName = "dz-output-watch";
    static constexpr const char* kJackProbeName = "dz-output-check";

    // Whether PortAudio's device `device` is one of its JACK devices.
    bool OnJack(int64_t device) const;

private:
    int64_t mError = 0;
};

// Whether a failed jack_client_open's status says that no JACK server answered
// at all. libjack sets JackServerFailed (0x10) only when nothing takes a
// connection on the server's socket (or, wrongly for this purpose, when the
// process has no file descriptor left to make one). Any failure past that
// (the client limit, a name taken, a time-out, a zombie, shared memory) it
// reports as JackFailure | JackServerError (0x21), whatever the server said:
// the server is there.
bool JackStatusSaysServerGone(int64_t status);

// PortAudio takes device indices, host-API indices and error codes as int.
inline bool FitsInPaInt(int64_t value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

}  // namespace platform
