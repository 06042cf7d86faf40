// The output stream and the list of devices that can play.

#include <cmath>

#include "engine/Radevazavidor.h"

namespace engine {

namespace {
constexpr int64_t kOutputRetryUs = 5'000'000;
// A reopened output counts as playing again once it has stayed active this
// long: longer than a stream takes to report that its device went away.
constexpr int64_t kOutputConfirmUs = 3'000'000;
// No output buffers more than this; a larger figure (one device reports days)
// would keep the meter from ever seeing a block become audible.
constexpr double kMaxOutputLatency = 2.0;
// PortAudio's paDeviceUnavailable: the device is there but busy, or its server gone.
constexpr int64_t kPaDeviceUnavailable = -9985;
}  // namespace

int64_t Radevazavidor::OpenOutputOn(int64_t deviceIndex) {
    const auto open = [&](std::unique_ptr<platform::PortAudioBufferedStream>& stream) -> int64_t {
        stream = mPA->NewBufferedStream();
        stream->SetNoUnderflow(true);
        if (deviceIndex < 0) return stream->OpenDefaultStream(2, double(kRate));
        const std::optional<platform::PortAudioDeviceInfo> info = mPA->DeviceInfo(deviceIndex);
        platform::PortAudioStreamParameters parameters;
        parameters.Device = deviceIndex;
        parameters.ChannelCount = 2;
        parameters.SampleFormat = platform::kPaFloat32;
        if (info) parameters.SuggestedLatency = info->DefaultHighOutputLatency;
        return stream->OpenStream(parameters, double(kRate), 0, 0);
    };

    // The stream that plays stays on the air until the new one has opened, so
    // a device that won't open costs no air.
    std::unique_ptr<platform::PortAudioBufferedStream> stream;
    int64_t code = open(stream);
    if (code == kPaDeviceUnavailable && mOut) {
        // A device that can't be opened twice may be busy with the very
        // stream that plays (the same card under another name): that one
        // goes, and the device is tried again.
        stream.reset();
        CloseOutput();
        code = open(stream);
    }
    if (code != 0) return code;

    CloseOutput();
    mOut = std::move(stream);
    mOutDevice = deviceIndex < 0 ? -1 : deviceIndex;
    mOutputActiveSince = 0;
    mUnderrunSeen = 0;
    mQueueCapacity = mOut->FreeSpace();
    mOutputLatency = 0.0;
    if (const std::optional<platform::PortAudioStreamInfo> info = mOut->Info()) {
        const double latency = info->OutputLatency;
        if (std::isfinite(latency) && latency >= 0.0 && latency <= kMaxOutputLatency) mOutputLatency = latency;
    }
    return 0;
}

bool Radevazavidor::OpenOutput(int64_t deviceIndex) {
    const int64_t code = OpenOutputOn(deviceIndex);
    if (code == 0) return true;
    RaiseState(LogTopic::Output, LogState::Down,
               [&] { return "Audio output error " + std::to_string(code) + ": " + mPA->ErrorText(code); });
    return false;
}

bool Radevazavidor::ChooseOutput(int64_t deviceIndex) {
    const OperatorRequest request(*this);
    mChosenDevice = deviceIndex;
    // The output already plays there: a second open of a device that can't be
    // shared would fail, and a reopen would cost air.
    if (mOut && mOutDevice == (deviceIndex < 0 ? -1 : deviceIndex)) return true;
    const bool opened = OpenOutput(deviceIndex);
    if (!opened && deviceIndex >= 0) {
        // Said before the default is opened: should that fail too, its error
        // comes after, and the newest line is still the truth.
        RaiseState(LogTopic::Output, LogState::Up, [] { return std::string("Falling back to the default output"); });
        // The default output that played before the choice plays on.
        if (!mOut || mOutDevice >= 0) OpenOutput(-1);
    }
    // Without any output the ring still fills; the pump keeps trying to open one.
    mOutputDown = !mOut;
    mOutputRetryAt = mServices.clock().Microseconds() + kOutputRetryUs;
    return opened;
}

bool Radevazavidor::OutputDown() const { return mOutputDown; }

int64_t Radevazavidor::OutputDevice() const { return mOut ? mOutDevice : -1; }

void Radevazavidor::CloseOutput() {
    if (!mOut) return;
    mOut->Stop();
    mOut->Close();
    mOut.reset();
}

void Radevazavidor::OutputChecks() {
    const int64_t now = mServices.clock().Microseconds();
    if (!mOut) {
        if (!mOutputDown || now < mOutputRetryAt) return;
        mOutputRetryAt = now + kOutputRetryUs;
        // Quietly: the loss was logged once, and a return is logged once it plays.
        if (mChosenDevice < 0 || OpenOutputOn(mChosenDevice) != 0) OpenOutputOn(-1);
        return;
    }

    // With blocks queued the pump has started the stream: it should be playing.
    const bool queued = mQueueCapacity - mOut->FreeSpace() > 0;
    int64_t active = mOut->IsStreamActive();
    if (active == 0 && queued) {
        const int64_t code = mOut->Start();
        active = code != 0 ? code : mOut->IsStreamActive();
    }
    if (active == 1) {
        if (mOutputActiveSince == 0) mOutputActiveSince = now;
        if (mOutputDown && now - mOutputActiveSince >= kOutputConfirmUs) {
            mOutputDown = false;
            RaiseState(LogTopic::Output, LogState::Up, [&] {
                const std::optional<platform::PortAudioDeviceInfo> info =
                    mOutDevice < 0 ? std::nullopt : mPA->DeviceInfo(mOutDevice);
                return "Audio output playing again on " + (info ? info->Name : std::string("the default output"));
            });
        }
        return;
    }
    mOutputActiveSince = 0;
    if (active < 0 || queued) OutputLost(active);
}

void Radevazavidor::OutputLost(int64_t code) {
    if (!mOutputDown) {
        RaiseState(LogTopic::Output, LogState::Down, [&] {
            const std::string why =
                code < 0 ? " (error " + std::to_string(code) + ": " + mPA->ErrorText(code) + ")" : std::string();
            return "Audio output stopped playing" + why + "; retrying every 5 seconds";
        });
        // The first reopen is at the next pump run; a reopened stream that
        // fails again waits for the retry already scheduled.
        mOutputRetryAt = mServices.clock().Microseconds();
        mOutputDown = true;
    }
    CloseOutput();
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
