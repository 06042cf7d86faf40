// The stream connection: start and stop, reconnects, the watchdogs, and the
// handling of what the stream client reports.

#include <algorithm>
#include <string>
#include <string_view>

#include "engine/NumberFormat.h"
#include "engine/Radevazavidor.h"
#include "engine/Text.h"

namespace engine {

namespace {
constexpr int64_t kReconnectDelayUs = 5'000'000;
constexpr int64_t kDataLimitUs = 15'000'000;
constexpr double kSilenceLimitSeconds = 30.0;
// The air's own watchdog counts clock time: a server can keep every other
// one quiet (one valid frame every few seconds) and still put nothing on it.
constexpr int64_t kAirLimitUs = 30'000'000;
}  // namespace

void Radevazavidor::Start(const std::string& url, int64_t deviceIndex) {
    StreamURL = url;
    ChooseOutput(deviceIndex);
    Reconnect("");
    mPumpTimer->SetRunning(true);
}

void Radevazavidor::Stop() {
    mPumpTimer->SetRunning(false);
    FlushLogRepeats(true);
    if (mClient) {
        mClient->Close();
        mClient.reset();
    }
    CloseOutput();
}

void Radevazavidor::Reconnect(const std::string& reason) {
    if (reason.empty()) {
        Connect();
        return;
    }
    // Asked for from outside (the daily reset): its lines answer it at once.
    const OperatorRequest request(*this);
    RaiseState(LogTopic::Connection, LogState::Down, [&] { return reason; });
    Connect();
}

void Radevazavidor::Restart(const std::string& reason) {
    RaiseState(LogTopic::Connection, LogState::Down, [&] { return reason; });
    Connect();
}

void Radevazavidor::Connect() {
    if (mClient) {
        // Nothing the old connection still reports may reach the engine.
        mClient->AudioReceived = nullptr;
        mClient->Status = nullptr;
        mClient->StreamFailed = nullptr;
        mClient->Close();
        mClient.reset();
    }
    ++mAttempt;
    mDecoder.reset();
    // What the old connection left undecoded is not this one's stream.
    std::string().swap(mHeld);
    mReadPaused = ReadAheadFull();
    mHeldBackFrom = -1;
    mFastSenderLogged = false;
    try {
        mDecoder = std::make_unique<MP3Decoder>(mServices.libraries(), kRate);
    } catch (const LibraryUnavailable& e) {
        // Retrying cannot help; the next Reconnect from elsewhere tries again.
        RaiseState(LogTopic::Connection, LogState::Down,
                   [&] { return std::string("Can't decode the stream: ") + e.what(); });
        return;
    } catch (const UnsupportedOperation& e) {
        RaiseState(LogTopic::Connection, LogState::Down, [&] {
            return std::string("Can't decode the stream: ") + e.what() + "; reconnecting in 5 seconds";
        });
        mStatus = "Disconnected";
        mReconnectAt = mServices.clock().Microseconds() + kReconnectDelayUs;
        return;
    }
    mDetector.ResetState();
    mLastDataTime = mServices.clock().Microseconds();
    mLastAudioTime = mLastDataTime;
    mLastAirTime = mLastDataTime;
    mReconnectAt = 0;
    mClient = std::make_unique<StreamClient>(mServices.CreateSocket());
    if (mReadPaused) mClient->SetReadPaused(true);
    mClient->AudioReceived = [this](StreamClient& c, const std::string& b) { HandleAudio(c, b); };
    mClient->Status = [this](StreamClient& c, const std::string& m) { HandleStatus(c, m); };
    mClient->StreamFailed = [this](StreamClient& c, const std::string& m) { HandleFailed(c, m); };
    mClient->OpenURL(StreamURL, false);
}

void Radevazavidor::ConnectionChecks() {
    const int64_t now = mServices.clock().Microseconds();
    if (mReconnectAt > 0 && now >= mReconnectAt) {
        mReconnectAt = 0;
        Connect();  // the failure message already announced it
    } else if (mClient && mReconnectAt == 0) {
        // Time in which the stream was left unread on purpose is no stall.
        if (mReadPaused) {
            mLastDataTime = now;
            mLastAudioTime = now;
        }
        if (mDetector.SilentSeconds() >= kSilenceLimitSeconds)
            Restart("Silent for 30 seconds, restarting stream");
        else if (now - mLastDataTime > kDataLimitUs)
            Restart("No stream data for 15 seconds, restarting stream");
        else if (now - mLastAudioTime > kDataLimitUs)
            Restart("No audio in the stream data for 15 seconds, restarting stream");
        else if (now - mLastAirTime > kAirLimitUs)
            Restart("No stream audio on the air for 30 seconds, restarting stream");
    }
}

void Radevazavidor::HandleAudio(StreamClient&, const std::string& received) {
    if (!mDecoder) return;
    // Bytes count as data whether or not they decode to anything.
    const int64_t now = mServices.clock().Microseconds();
    mLastDataTime = now;
    if (!mHeld.empty()) {
        // Bytes the socket delivers although reading is paused (those that
        // came before the server's close) queue up behind the held ones.
        mHeld += received;
    } else {
        const uint64_t attempt = mAttempt;
        const size_t taken = Decode(received, now);
        // A log handler that reconnected has dropped this decoder and these bytes.
        if (mAttempt != attempt) return;
        mHeld.assign(received, taken);
    }
    UpdateReading();
}

size_t Radevazavidor::Decode(std::string_view bytes, int64_t now) {
    const uint64_t attempt = mAttempt;
    size_t taken = 0;
    // The check comes before every piece: a single read from the socket can
    // hold half a minute of audio at a low bit rate.
    while (taken < bytes.size() && !ReadAheadFull()) {
        const std::string_view piece = bytes.substr(taken, kFeedPiece);
        mDecoder->Feed(piece);
        taken += piece.size();
        for (;;) {
            const int64_t i = mWritten % mRingSamples;
            const std::span<float> room(mRing.data() + i, size_t(mRingSamples - i));
            const size_t n = mDecoder->ReadInto(room);
            if (n == 0) break;
            mLastAudioTime = now;
            const int64_t start = mWritten;
            mWritten += int64_t(n);
            HandleDecoded(room.first(n), start);
            if (mAttempt != attempt) return taken;
        }
    }
    return taken;
}
// Written into the ring from absolute position `start`: cue detection and the splice.
void Radevazavidor::HandleDecoded(std::span<const float> samples, int64_t start) {
    const int64_t cue = mDetector.Process(samples, start);
    if (cue < 0) return;
    if (mSpliceStart >= 0 && cue < mSpliceEnd) {
        RaiseLog([this] {
            return std::string(mSpliceAnnounced ? "Tone cue ignored, Station ID already playing"
                                                : "Tone cue ignored, Station ID already due there");
        });
        return;
    }
    const double lead = double(cue - mSent) / double(kRate);
    RaiseLog([&] {
        // With no output nothing is on the air, and the air position says nothing to a listener.
        if (!mOut) return std::string("Tone cue detected while the audio output is down");
        return lead < 0 ? "Tone cue detected " + FormatNumber(-lead, 1) + " s late; muting from now"
                        : "Tone cue detected " + FormatNumber(lead, 1) + " s before air";
    });
    if (mSpliceStart >= 0) {
        // Past the end of the splice already set (several cues in one outage,
        // or one right after another): it gets a splice of its own in turn.
        if (mQueuedCues.size() >= kMaxQueuedCues) {
            mQueuedCues.pop_front();
            LogSkippedCue("too many tone cues were waiting");
        }
        mQueuedCues.push_back(cue);
        return;
    }
    BeginSplice(std::max(cue, mSent), false);
}

void Radevazavidor::UpdateReading() {
    // What was held back goes first, and the socket stays paused until none is left.
    if (!mHeld.empty() && !ReadAheadFull() && mDecoder) {
        const uint64_t attempt = mAttempt;
        const size_t taken = Decode(mHeld, mServices.clock().Microseconds());
        if (mAttempt != attempt) return;
        mHeld.erase(0, taken);
    }
    // Only while an output takes the audio away: without one the ring is kept
    // near live by the catch-up rule, so the air comes back near live.
    const bool pause = ReadAheadFull() || !mHeld.empty();
    if (pause != mReadPaused) {
        mReadPaused = pause;
        if (mClient) mClient->SetReadPaused(pause);
        if (!pause) {
            mLastDataTime = mServices.clock().Microseconds();
            mLastAudioTime = mLastDataTime;
        }
    }
    NoteFastSender();
}

// A server that keeps the ring at the read-ahead limit while the air plays
// sends faster than real time: the air then plays behind what it has sent,
// by what waits in the socket buffers of both ends, and keeps playing that
// after the server has gone. A look-ahead that sags well below the limit
// shows a server that the air has caught up with.
void Radevazavidor::NoteFastSender() {
    if (!mOut || mWritten - mSent < kReadAhead - kRate) {
        mHeldBackFrom = -1;
        return;
    }
    if (mHeldBackFrom < 0) {
        if (mReadPaused) mHeldBackFrom = mSent;
        return;
    }
    if (mFastSenderLogged || mSent - mHeldBackFrom < kFastSenderAir) return;
    mFastSenderLogged = true;
    RaiseLog([] {
        return std::string("The server sends faster than real time: the stream is read at the pace of the air");
    });
}

void Radevazavidor::HandleFailed(StreamClient&, const std::string& message) {
    RaiseState(LogTopic::Connection, LogState::Down, [&] { return message + "; reconnecting in 5 seconds"; });
    mStatus = "Disconnected";
    mReconnectAt = mServices.clock().Microseconds() + kReconnectDelayUs;
}

void Radevazavidor::HandleStatus(StreamClient&, const std::string& message) {
    mStatus = message;
    // A connection made is news whatever came before it: it comes at most
    // once per connection attempt.
    if (StartsWithNoCase(message, "Connected"))
        RaiseState(LogTopic::Connection, LogState::Up, [&] { return message; });
    else if (StartsWithNoCase(message, "Redirected"))
        RaiseState(LogTopic::Connection, LogState::Neutral, [&] { return message; });
}

}  // namespace engine
