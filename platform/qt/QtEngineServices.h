#pragma once

// The engine's services for the real program: the system clock, Qt timers and
// sockets on the event loop, PortAudio, and the operating system's library
// loader.

#include "platform/EngineServices.h"
#include "platform/SystemClock.h"
#include "platform/SystemLibraryLoader.h"

namespace platform {

class QtEngineServices final : public EngineServices {
public:
    Clock& clock() override { return mClock; }
    std::unique_ptr<Timer> CreateTimer() override;
    std::unique_ptr<PortAudioLibrary> CreateAudioLibrary() override;
    std::unique_ptr<TcpSocket> CreateSocket() override;
    LibraryLoader& libraries() override { return mLoader; }

private:
    SystemClock mClock;
    SystemLibraryLoader mLoader;
};

}  // namespace platform
