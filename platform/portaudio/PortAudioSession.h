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
    // that is not there. JackLost is what JACK has told so far and costs
    // nothing; CheckJackLost also asks for the server, for the moment before
    // JACK's notice arrives.
    bool JackLost() const;
    bool CheckJackLost() const;
    // Whether PortAudio's device `device` is one of its JACK devices.
    bool OnJack(int64_t device) const;

private:
    int64_t mError = 0;
};

// PortAudio takes device indices, host-API indices and error codes as int.
inline bool FitsInPaInt(int64_t value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

}  // namespace platform
