/*
 * Builds the engine's per-use objects. Each call returns a new Qt timer, PortAudio library or Qt
 * socket that the caller owns, and each library object holds its own PortAudio session.
 */
#include "platform/qt/QtEngineServices.h"

#include "platform/portaudio/RealPortAudioLibrary.h"
#include "platform/qt/QtTcpSocket.h"
#include "platform/qt/QtTimer.h"

namespace platform {

std::unique_ptr<Timer> QtEngineServices::CreateTimer() { return std::make_unique<QtTimer>(); }

std::unique_ptr<PortAudioLibrary> QtEngineServices::CreateAudioLibrary() {
    return std::make_unique<RealPortAudioLibrary>();
}

std::unique_ptr<TcpSocket> QtEngineServices::CreateSocket() { return std::make_unique<QtTcpSocket>(); }

}  // namespace platform
