#pragma once

// The rebroadcast engine: the 60-second ring of decoded stream audio, the air
// and live positions, the Station ID splice, the output pump with its catch-up
// rules, the meter peaks and the status line.
//
// Everything runs on the event-loop thread; the audio library only ever sees
// the blocks the pump hands it. Nothing is locked.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CueDetector.h"
#include "engine/LogRepeats.h"
#include "engine/MP3Decoder.h"
#include "engine/StreamClient.h"
#include "platform/EngineServices.h"

namespace engine {

class Radevazavidor {
public:
    // Mono float samples at 44,100 Hz. A buffer, once published here, is never
    // changed in place, so a splice can keep the one it started with.
    using Samples = std::shared_ptr<const std::vector<float>>;

    static constexpr int64_t kRate = 44100;
    static constexpr int64_t kRingSamples = 60 * kRate;  // 2,646,000
    static constexpr int64_t kBlock = 2205;              // 50 ms, the unit queued to the output
    static constexpr int64_t kQueueDepth = 6;            // blocks kept queued: 300 ms
    static constexpr int64_t kPreRoll = 110'250;         // 2.5 s of look-ahead before output starts
    static constexpr int64_t kCatchUpThreshold = 1'323'000;  // 30 s, while no splice is set
    static constexpr int64_t kCatchUpTarget = 661'500;       // jump to 15 s behind live
    static constexpr int64_t kSpliceSilence = 30'870;        // 0.7 s after the ID
    // While an output plays and this much decoded audio waits for the air,
    // the stream is not read: a sender faster than real time is held back by
    // TCP instead of being skipped through. Well past the pre-roll, so that
    // the burst a server sends on connecting is still taken whole.
    static constexpr int64_t kReadAhead = 10 * kRate;
    // Air played while the stream was held back without a break, after which
    // the server is taken to send faster than real time, and the log says so.
    static constexpr int64_t kFastSenderAir = 30 * kRate;
    // Received bytes are fed and decoded in pieces of this size, so that the
    // library never holds much of a burst, what they yield is decoded straight
    // into the ring, and reading stops within a piece of the read-ahead.
    static constexpr size_t kFeedPiece = 4096;
    // Cues found while a splice is set and lying past its end, kept for their own splices.
    static constexpr size_t kMaxQueuedCues = 16;
    static constexpr int kMeterSlots = 64;

    explicit Radevazavidor(platform::EngineServices& services);
    virtual ~Radevazavidor();
    Radevazavidor(const Radevazavidor&) = delete;
    Radevazavidor& operator=(const Radevazavidor&) = delete;

    // The Station ID; setting it affects only splices that begin afterwards.
    Samples IDSamples;
    // The URL every connection attempt uses; set by Start.
    std::string StreamURL;

    // Events, raised synchronously on the calling thread. With no handler
    // attached a log message is not even formatted.
    std::function<void(const std::string& message)> Log;
    std::function<void()> IDFinished;

    // True from the moment a splice is decided until its end has been queued.
    virtual bool IDPlaying() const;
    // What the window says of the Station ID, as heard now: "Playing Station
    // ID" while one is heard, "Station ID due in N s" (or "Station ID due",
    // while the air waits for the stream) while one is set and not yet heard,
    // and nothing otherwise or while no output plays.
    virtual std::string IDStatusText();
    virtual double LookaheadSeconds() const;
    // Opens the output on a device index (negative: the system default). The
    // stream open before plays on until the new one has opened, and then
    // closes; when the open fails it plays on, unless the device was busy, when
    // it is closed and the device tried once more. False, with a logged
    // reason, on failure.
    virtual bool OpenOutput(int64_t deviceIndex);
    // The operator's choice of output: opens it, falling back to the default
    // output when a chosen device fails (a default output that already plays
    // plays on), and keeps it as the device that a lost output is reopened on
    // first. The device already playing is kept as it is. True when the
    // chosen device opened or already played.
    virtual bool ChooseOutput(int64_t deviceIndex);
    // True while no output plays: lost, or none could be opened, and not yet
    // seen playing again.
    virtual bool OutputDown() const;
    // The device the output is open on; -1 for the default, and while none is open.
    virtual int64_t OutputDevice() const;
    virtual double OutputDelaySeconds();
    // The operator's "ID Now": splices the Station ID in at the air position,
    // where it plays whole even in dead air, unless one is playing already or
    // a tone cue's is due too soon for both; logs at once what will be heard.
    virtual void PlayIDNow();
    // Replaces the connection (and its decoder); a non-empty reason is logged first.
    virtual void Reconnect(const std::string& reason);
    // Opens the output (falling back to the default when a chosen device fails),
    // connects to `url` and starts the pump.
    virtual void Start(const std::string& url, int64_t deviceIndex);
    virtual std::string StatusText();
    // The largest block peak that has become audible since the last call, or 0.
    virtual float TakeMeterPeak();
    // Stops the pump, closes the connection and the output. The ring, the
    // positions and the splice stay as they are.
    virtual void Stop();

    // The devices that can play, as labels "Name (Host API)" and library indices.
    static void OutputDevices(platform::EngineServices& services, std::vector<std::string>& names,
                              std::vector<int64_t>& ids);

private:
    friend struct RadevazavidorProbe;  // tests look at the positions and drive the private steps

    // A block for the air: a view into the ring, or into mBlock where it had to
    // be put together or guarded. Valid until the next BuildBlock or WriteRing.
    struct Block {
        std::span<const float> samples;
        float peak;  // the largest magnitude among the samples
    };

    void WriteRing(std::span<const float> samples);
    // Writes silence from the live position up to `to`, at most a block ahead.
    void PadRing(int64_t to);
    // The air position being heard now: the air position less what is queued
    // and the device's latency.
    int64_t HeardPosition();
    Block BuildBlock(int64_t start, int64_t count);
    void BeginSplice(int64_t at, bool manual);
    void UpdateSpliceLog(int64_t start, int64_t count);
    void Pump();
    void LogOutputShortfall();
    void ConnectionChecks();
    void OutputChecks();
    int64_t OpenOutputOn(int64_t deviceIndex);
    void CloseOutput();
    void OutputLost(int64_t code);
    void HandleAudio(StreamClient& sender, const std::string& bytes);
    // Feeds the decoder piece by piece until the read-ahead is full; gives the
    // number of bytes taken. A caller must check mAttempt before going on.
    size_t Decode(std::string_view bytes, int64_t now);
    bool ReadAheadFull() const { return mOut && mWritten - mSent >= kReadAhead; }
    void HandleDecoded(std::span<const float> samples, int64_t start);
    void HandleFailed(StreamClient& sender, const std::string& message);
    void HandleStatus(StreamClient& sender, const std::string& message);

    // A new connection and decoder in place of the old; Restart logs its reason first.
    void Connect();
    void Restart(const std::string& reason);
    void StartQueuedCue();
    void ClearSplice();
    // Nothing plays and the pre-roll is not reached: the air waits for the stream.
    bool AirWaitsForStream() const;
    // The splice has begun at the air position and is not over: the air plays
    // it whatever the stream does.
    bool SpliceOnAir() const;
    void LogSkippedCue(const char* why);
    void SettleSplices();
    void UpdateReading();
    void NoteFastSender();

    template <class BuildMessage>
    void RaiseLog(BuildMessage&& build) {
        if (Log) EmitLog(build(), LogTopic::None, LogState::Neutral, false);
    }
    // A line that says what state the output, the air or the connection is
    // in: logged whenever that state changes, so that the log's newest line
    // on each of them is true.
    template <class BuildMessage>
    void RaiseState(LogTopic topic, LogState state, BuildMessage&& build) {
        if (Log) EmitLog(build(), topic, state, false);
    }
    // Lines of events that each take seconds and that the log must show every
    // time (a Station ID on the air, off it or skipped).
    template <class BuildMessage>
    void RaiseLogEvery(BuildMessage&& build, LogTopic topic = LogTopic::None, LogState state = LogState::Neutral) {
        if (Log) EmitLog(build(), topic, state, true);
    }
    // Every other message goes through the repeat summariser on its way to
    // Log; those of an operator's request answer it at once, whatever they
    // repeat.
    void EmitLog(const std::string& message, LogTopic topic, LogState state, bool always);
    void FlushLogRepeats(bool all);
    struct OperatorRequest {
        explicit OperatorRequest(Radevazavidor& e) : engine(e) { ++engine.mOperatorRequests; }
        ~OperatorRequest() { --engine.mOperatorRequests; }
        OperatorRequest(const OperatorRequest&) = delete;
        OperatorRequest& operator=(const OperatorRequest&) = delete;
        Radevazavidor& engine;
    };

    platform::EngineServices& mServices;
    std::unique_ptr<platform::PortAudioLibrary> mPA;
    std::vector<float> mRing;
    int64_t mRingSamples = 0;
    CueDetector mDetector{kRate};

    std::unique_ptr<StreamClient> mClient;
    std::unique_ptr<MP3Decoder> mDecoder;
    int64_t mLastDataTime = 0;  // monotonic µs: bytes last arrived, or the attempt began
    int64_t mLastAudioTime = 0; // monotonic µs: a sample was last decoded, or the attempt began
    int64_t mLastAirTime = 0;   // monotonic µs: the air last had what it asked of the stream
    uint64_t mAttempt = 0;      // moves on with every Reconnect
    bool mReadPaused = false;   // the stream is left unread: enough waits in the ring, or in mHeld
    std::string mHeld;          // received on this connection, not yet decoded: the ring was full
    int64_t mHeldBackFrom = -1; // air position since which the stream was held back without a break; -1: not
    bool mFastSenderLogged = false;  // on this connection
    int64_t mReconnectAt = 0;   // monotonic µs; 0: no reconnect scheduled

    int64_t mWritten = 0;  // live position: the next sample to write
    int64_t mSent = 0;     // air position: the next sample to queue
    bool mPlaying = false;
    bool mRanDry = false;  // the air stopped for want of stream, and hasn't started again

    int64_t mSpliceStart = -1;
    int64_t mSpliceEnd = -1;
    Samples mSpliceID;
    bool mSpliceManual = false;
    bool mSpliceAnnounced = false;
    bool mSpliceSkipped = false;  // announced with the air already past every ID sample
    std::deque<int64_t> mQueuedCues;  // cue positions past the set splice's end, oldest first
    // The stretch of the last splice that went on the air, until it is heard out.
    int64_t mHeardSpliceStart = -1;
    int64_t mHeardSpliceEnd = -1;
    bool mIDJustEnded = false;  // a Station ID's end was queued in this pump run

    std::vector<float> mBlock = std::vector<float>(size_t(kBlock));  // scratch for blocks that can't be a view

    std::unique_ptr<platform::PortAudioBufferedStream> mOut;
    int64_t mQueueCapacity = 0;
    double mOutputLatency = 0.0;
    // A lost output (one that would not open, start or keep playing) is
    // reopened every 5 s, the chosen device first, until one plays again.
    int64_t mChosenDevice = -1;
    int64_t mOutDevice = -1;         // the device mOut is open on
    bool mOutputDown = false;        // lost, and nothing seen playing since
    int64_t mOutputRetryAt = 0;      // monotonic µs of the next reopen while down
    int64_t mOutputActiveSince = 0;  // monotonic µs; 0: not seen playing
    int64_t mUnderrunSeen = 0;       // the output's count of silent frames at the last look
    bool mWatchGaps = false;         // the air was playing at the last look, with more to come

    int64_t mMeterHead = 0;
    int64_t mMeterHeard = 0;
    std::array<int64_t, kMeterSlots> mMeterStarts{};
    std::array<float, kMeterSlots> mMeterPeaks{};

    std::string mStatus;
    LogRepeats mLogRepeats;
    int mOperatorRequests = 0;  // nesting depth of operator requests under way

    // Last, so that it goes first: no pump run can reach a half-destroyed engine.
    std::unique_ptr<platform::Timer> mPumpTimer;
};

}  // namespace engine
