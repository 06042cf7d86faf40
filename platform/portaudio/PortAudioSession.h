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

private:
    int64_t mError = 0;
};

// PortAudio takes device indices, host-API indices and error codes as int.
inline bool FitsInPaInt(int64_t value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

}  // namespace platform
