#pragma once

#include "PortAudioSession.h"
#include "platform/PortAudio.h"

namespace platform {

// PortAudio's device list and error texts. If PortAudio cannot initialise
// (a broken audio configuration, say), the object still works: it lists no
// devices, and its streams' opens return the initialisation error.
class RealPortAudioLibrary final : public PortAudioLibrary {
public:
    int64_t CountDevices() override;
    std::optional<PortAudioDeviceInfo> DeviceInfo(int64_t device) override;
    std::optional<PortAudioHostApiInfo> HostApiInfo(int64_t hostApi) override;
    std::string ErrorText(int64_t code) override;
    std::unique_ptr<PortAudioBufferedStream> NewBufferedStream() override;

private:
    PortAudioSession mSession;
};

}  // namespace platform
