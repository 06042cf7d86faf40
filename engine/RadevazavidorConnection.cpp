// The stream connection: start and stop, reconnects, the watchdogs, and the
// handling of what the stream client reports.

#include "engine/NumberFormat.h"
#include "engine/Radevazavidor.h"
#include "engine/Text.h"

namespace engine {

namespace {
constexpr int64_t kReconnectDelayUs = 5'000'000;
constexpr int64_t kDataLimitUs = 15'000'000;
constexpr double kSilenceLimitSeconds = 30.0;

}  // namespace

void Radevazavidor::Start(const std::string& url, int64_t deviceIndex) {
    StreamURL = url;
    ChooseOutput(deviceIndex);
    Reconnect("");
    mPumpTimer->SetRunning(true);
}

void Radevazavidor::Stop() {
    mPumpTimer->SetRunning(false);
    if (mClient) {
        mClient->Close();
        mClient.reset();
    }
    CloseOutput();
}

void Radevazavidor::Reconnect(const std::string& reason) {
    if (!reason.empty()) RaiseLog([&] { return reason; });
    if (mClient) {
        // Nothing the old connection still reports may reach the engine.
        mClient->AudioReceived = nullptr;
        mClient->Status = nullptr;
        mClient->StreamFailed = nullptr;
        mClient->Close();
        mClient.reset();
    }
    try {
        mDecoder = std::make_unique<MP3Decoder>(mServices.libraries(), kRate);
    } catch (const UnsupportedOperation& e) {
        mDecoder.reset();
        RaiseLog([&] { return std::string("Can't decode the stream: ") + e.what(); });
        return;
    }
    mDetector.ResetState();
    mLastDataTime = mServices.clock().Microseconds();
    mReconnectAt = 0;
    mClient = std::make_unique<StreamClient>(mServices.CreateSocket());
    mClient->AudioReceived = [this](StreamClient& c, const std::string& b) { HandleAudio(c, b); };
    mClient->Status = [this](StreamClient& c, const std::string& m) { HandleStatus(c, m); };
    mClient->StreamFailed = [this](StreamClient& c, const std::string& m) { HandleFailed(c, m); };
    mClient->OpenURL(StreamURL, false);
}

void Radevazavidor::ConnectionChecks() {
    const int64_t now = mServices.clock().Microseconds();
    if (mReconnectAt > 0 && now >= mReconnectAt) {
        mReconnectAt = 0;
        Reconnect("");  // the failure message already announced it
    } else if (mClient && mReconnectAt == 0) {
        if (mDetector.SilentSeconds() >= kSilenceLimitSeconds)
            Reconnect("Silent for 30 seconds, restarting stream");
        else if (now - mLastDataTime > kDataLimitUs)
            Reconnect("No stream data for 15 seconds, restarting stream");
    }
}

void Radevazavidor::HandleAudio(StreamClient&, const std::string& bytes) {
    if (!mDecoder) return;
    // Bytes count as data whether or not they decode to anything.
    mLastDataTime = mServices.clock().Microseconds();
    mDecoder->Feed(bytes);
    const std::vector<float> samples = mDecoder->Read();
    if (samples.empty()) return;

    const int64_t start = mWritten;
    WriteRing(samples);
    const int64_t cue = mDetector.Process(samples, start);
    if (cue < 0) return;
    if (mSpliceStart >= 0) {
        RaiseLog([] { return std::string("Tone cue ignored, Station ID already playing"); });
        return;
    }
    const double lead = double(cue - mSent) / double(kRate);
    if (lead < 0) {
        RaiseLog([&] { return "Tone cue detected " + FormatNumber(-lead, 1) + " s late; muting from now"; });
        BeginSplice(mSent, false);
    } else {
        RaiseLog([&] { return "Tone cue detected " + FormatNumber(lead, 1) + " s before air"; });
        BeginSplice(cue, false);
    }
}

void Radevazavidor::HandleFailed(StreamClient&, const std::string& message) {
    RaiseLog([&] { return message + "; reconnecting in 5 seconds"; });
    mStatus = "Disconnected";
    mReconnectAt = mServices.clock().Microseconds() + kReconnectDelayUs;
}

void Radevazavidor::HandleStatus(StreamClient&, const std::string& message) {
    mStatus = message;
    if (StartsWithNoCase(message, "Connected") || StartsWithNoCase(message, "Redirected")) RaiseLog([&] { return message; });
}

}  // namespace engine
