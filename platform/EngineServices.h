#pragma once

#include <memory>

#include "Clock.h"
#include "PortAudio.h"
#include "SharedLibrary.h"
#include "TcpSocket.h"
#include "Timer.h"

namespace platform {

// Everything the engine reaches outside itself. The application hands it the
// real implementations; tests hand it fakes driven by a simulated clock.
class EngineServices {
public:
    virtual ~EngineServices() = default;
    virtual Clock& clock() = 0;
    virtual std::unique_ptr<Timer> CreateTimer() = 0;
    virtual std::unique_ptr<PortAudioLibrary> CreateAudioLibrary() = 0;
    virtual std::unique_ptr<TcpSocket> CreateSocket() = 0;
    virtual LibraryLoader& libraries() = 0;
};

}  // namespace platform
