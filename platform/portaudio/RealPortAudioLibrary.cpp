/*
 * Answers PortAudio device, host-API and error-text queries, and makes buffered streams. Every
 * query first checks that this object's own PortAudio session initialised, and returns 0 or
 * nothing if it did not. Indices are checked to be non-negative and to fit PortAudio's int before
 * any call, so a failed lookup comes back empty rather than as a bad call.
 */
#include "RealPortAudioLibrary.h"

#include <portaudio.h>

#include <limits>

#include "RealPortAudioBufferedStream.h"

namespace platform {

int64_t RealPortAudioLibrary::CountDevices() {
    if (!mSession.Ok()) return 0;
    const PaDeviceIndex count = Pa_GetDeviceCount();
    // A negative count is PortAudio's error code, so it is reported as no devices.
    return count < 0 ? 0 : count;
}

std::optional<PortAudioDeviceInfo> RealPortAudioLibrary::DeviceInfo(int64_t device) {
    // An index such as 2^31 would wrap when cast to PaDeviceIndex, so it gives nullopt instead.
    if (!mSession.Ok() || device < 0 || !FitsInPaInt(device)) return std::nullopt;
    const PaDeviceInfo* pa = Pa_GetDeviceInfo(PaDeviceIndex(device));
    if (!pa) return std::nullopt;
    PortAudioDeviceInfo info;
    info.Name = pa->name ? pa->name : "";
    info.HostApiIndex = pa->hostApi;
    info.maxInputChannels = pa->maxInputChannels;
    info.maxOutputChannels = pa->maxOutputChannels;
    info.DefaultHighOutputLatency = pa->defaultHighOutputLatency;
    return info;
}

std::optional<PortAudioHostApiInfo> RealPortAudioLibrary::HostApiInfo(int64_t hostApi) {
    if (!mSession.Ok() || hostApi < 0 || !FitsInPaInt(hostApi)) return std::nullopt;
    const PaHostApiInfo* pa = Pa_GetHostApiInfo(PaHostApiIndex(hostApi));
    if (!pa) return std::nullopt;
    return PortAudioHostApiInfo{pa->name ? pa->name : ""};
}

std::string RealPortAudioLibrary::ErrorText(int64_t code) {
    // A code PortAudio cannot even hold is one it does not know either.
    const PaError error = FitsInPaInt(code) ? PaError(code) : std::numeric_limits<PaError>::min();
    const char* text = Pa_GetErrorText(error);
    return text ? text : "";
}

std::unique_ptr<PortAudioBufferedStream> RealPortAudioLibrary::NewBufferedStream() {
    return std::make_unique<RealPortAudioBufferedStream>();
}

}  // namespace platform
