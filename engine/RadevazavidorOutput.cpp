// The output stream and the list of devices that can play.

#include "engine/Radevazavidor.h"

namespace engine {

bool Radevazavidor::OpenOutput(int64_t deviceIndex) {
    // The old stream goes first, so it is closed whether or not the new one opens.
    if (mOut) {
        mOut->Stop();
        mOut->Close();
        mOut.reset();
    }

    std::unique_ptr<platform::PortAudioBufferedStream> stream = mPA->NewBufferedStream();
    stream->SetNoUnderflow(true);
    int64_t code;
    if (deviceIndex < 0) {
        code = stream->OpenDefaultStream(2, double(kRate));
    } else {
        const std::optional<platform::PortAudioDeviceInfo> info = mPA->DeviceInfo(deviceIndex);
        platform::PortAudioStreamParameters parameters;
        parameters.Device = deviceIndex;
        parameters.ChannelCount = 2;
        parameters.SampleFormat = platform::kPaFloat32;
        if (info) parameters.SuggestedLatency = info->DefaultHighOutputLatency;
        code = stream->OpenStream(parameters, double(kRate), 0, 0);
    }

    if (code != 0) {
        RaiseLog([&] { return "Audio output error " + std::to_string(code) + ": " + mPA->ErrorText(code); });
        return false;
    }
    mOut = std::move(stream);
    mQueueCapacity = mOut->FreeSpace();
    mOutputLatency = 0.0;
    if (const std::optional<platform::PortAudioStreamInfo> info = mOut->Info()) mOutputLatency = info->OutputLatency;
    return true;
}

void Radevazavidor::OutputDevices(platform::EngineServices& services, std::vector<std::string>& names,
                                  std::vector<int64_t>& ids) {
    names.clear();
    ids.clear();
    std::unique_ptr<platform::PortAudioLibrary> pa = services.CreateAudioLibrary();
    // The count is asked again before each device: the list may change under us.
    for (int64_t i = 0; i <= pa->CountDevices() - 1; ++i) {
        const std::optional<platform::PortAudioDeviceInfo> info = pa->DeviceInfo(i);
        if (!info || info->maxOutputChannels < 1) continue;
        std::string label = info->Name;
        if (const std::optional<platform::PortAudioHostApiInfo> host = pa->HostApiInfo(info->HostApiIndex))
            label += " (" + host->Name + ")";
        names.push_back(std::move(label));
        ids.push_back(i);
    }
}

}  // namespace engine
