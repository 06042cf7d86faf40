#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "CallbackPace.h"
#include "PortAudioSession.h"
#include "platform/PortAudio.h"

namespace platform {

// The buffered output stream over PortAudio: 32-bit float stereo, fed whole
// blocks from one thread (the event loop) and played on PortAudio's callback
// thread, in order, across as many callbacks as it takes.
//
// The queue between the two is a ring of kSlots block slots with one atomic
// count on each side; the callback never locks, allocates or waits. A slot is
// free again only once every frame of its block has been handed to the device.
//
// When the queue runs dry:
// - with NoUnderflow set, the stream plays silence and keeps running, so a
//   late block simply plays when it arrives;
// - without it, the stream plays silence to the end of that device buffer
//   and then finishes by itself: IsStreamActive turns 0, and Start runs it
//   again (it stops the finished stream first, as PortAudio requires).
//
// Stop halts playback at once, dropping what the device itself still holds,
// and keeps what is still queued (Start plays it on); Close drops it. Neither
// waits on the device, so both return even when it has gone away.
//
// A started stream whose callback has not run for kStallSeconds (its device
// has gone: a JACK server that died leaves PortAudio's ALSA thread waiting
// for ever) reports paTimedOut from IsStreamActive. A stream on one of
// PortAudio's own JACK devices whose server has gone reports
// paDeviceUnavailable from IsStreamActive and Start, and Stop and Close let
// go of it at once; such a device then no longer opens (paDeviceUnavailable).
//
// The callback runs on PortAudio's own thread, an ordinary one that a busy
// machine may leave waiting for a tenth of a second or more. The device's
// buffer has to ride that out: a device that runs dry starts again behind a
// buffer of silence (on ALSA's JACK plugin, whose default buffer is two 23 ms
// periods, a callback 60 to 190 ms late cost 70 to 116 ms of air). So a stream
// is opened with at least kLeastLatency, whatever the device's default or the
// caller suggests.
//
// That buffer also rides out a producer that is late (an event loop held up
// by a slow disk or a busy machine). When the queue runs dry mid-play, the
// callback waits for the next block, in short sleeps, while the device still
// holds more than a margin (a quarter of the stream's latency, at least
// kLeastDryMargin) of what it was given: a late block then plays on with no
// silence before it. Only what is still missing when the wait ends becomes
// silence, counted in UnderrunFrames. It waits once at the turn from playing
// to dry, not again through the silence that follows nor before the first
// block, and never longer than kLongestDryWait, so Stop and Close wait no
// longer than that on a waiting callback.
//
// A device that takes audio faster than real time (ALSA's null PCM, some
// virtual devices) would have the callback spin a core. The callback is held
// to kPaceFactor times real time, after a burst of kBurstSeconds (CallbackPace):
// a device that keeps real time never waits.
//
// Start, Stop and Close on a stream that is not open return
// paBadStreamPtr; opening a stream that is already open is refused with
// paStreamIsNotStopped and leaves the open one as it was.
class RealPortAudioBufferedStream final : public PortAudioBufferedStream {
public:
    // 800 ms of audio. The engine keeps at most six blocks queued; the rest is
    // headroom for a producer that fills the queue (the end-to-end tests do) to
    // ride out a stalled event loop. A slot costs 17 KiB.
    static constexpr int64_t kSlots = 16;
    static constexpr double kStallSeconds = 2.0;
    static constexpr double kPaceFactor = 1.5;
    static constexpr double kBurstSeconds = 1.0;
    static constexpr double kLeastLatency = 0.5;
    static constexpr double kLeastDryMargin = 0.1;
    static constexpr double kLongestDryWait = 1.0;

    RealPortAudioBufferedStream();
    ~RealPortAudioBufferedStream() override;
    RealPortAudioBufferedStream(const RealPortAudioBufferedStream&) = delete;
    RealPortAudioBufferedStream& operator=(const RealPortAudioBufferedStream&) = delete;

    void SetNoUnderflow(bool on) override;
    // Only 2 channels are supported: any other count gives paInvalidChannelCount.
    // Opens the default output device with its default high output latency.
    int64_t OpenDefaultStream(int64_t channels, double sampleRate) override;
    // The parameters must name an existing device (else paInvalidDevice),
    // 2 channels (else paInvalidChannelCount) and kPaFloat32 (else
    // paSampleFormatNotSupported). Without a suggested latency the stream uses
    // the device's default low output latency; never less than kLeastLatency.
    int64_t OpenStream(const PortAudioStreamParameters& parameters, double sampleRate, int64_t framesPerBuffer,
                       int64_t streamFlags) override;

    int64_t FreeSpace() override;
    bool AddFloatAudioStereo(std::span<const float> left, std::span<const float> right) override;

    int64_t IsStreamActive() override;
    int64_t Start() override;
    int64_t Stop() override;
    int64_t Close() override;
    std::optional<PortAudioStreamInfo> Info() override;
    int64_t UnderrunFrames() override;

private:
    struct Callback;  // PortAudio's entry point, defined beside the implementation

    int64_t CheckCanOpen(int64_t channels) const;
    // paDeviceUnavailable for one of PortAudio's JACK devices once PortAudio's
    // JACK server has gone (PortAudioSession::JackLost), else paNoError.
    int64_t CheckServer(int64_t device) const;
    // Whether this stream is on PortAudio's JACK server and it has gone;
    // `check` also asks for the server (PortAudioSession::CheckJackLost).
    bool ServerLost(bool check) const;
    int64_t Queued() const;
    float* Slot(uint64_t block) { return mSlots.data() + (block % kSlots) * kBlockFrames * 2; }
    // On the callback thread: fills `frames` interleaved frames and keeps the
    // pace. `heldSeconds` is how long the device will play what it holds
    // before this buffer; negative when PortAudio does not tell.
    int Play(float* out, unsigned long frames, double heldSeconds);
    // Fills `frames` interleaved frames from the queue, waiting for a late
    // block until `waitUntilNs` (a steady-clock time), then silence; returns
    // what PortAudio should do next.
    int Fill(float* out, unsigned long frames, int64_t waitUntilNs);
    // On the callback thread: until when a callback that began at `nowNs`
    // may wait for a late block.
    int64_t DryWaitEnd(int64_t nowNs, unsigned long frames, double heldSeconds) const;
    // Readies the callback's own state for the stream just opened.
    void ReadyCallback(double sampleRate);
    // On the callback thread: waits out whatever `frames` took ahead of the pace.
    void Pace(unsigned long frames);

    PortAudioSession mSession;  // first in, last out: held while anything below may use PortAudio
    void* mStream = nullptr;    // PaStream*; set only while open
    bool mOnJack = false;       // the open stream is on one of PortAudio's JACK devices
    std::atomic<bool> mNoUnderflow{false};

    std::vector<float> mSlots;  // kSlots blocks, each kBlockFrames interleaved stereo frames
    // Blocks ever queued (written by the producer) and blocks fully played
    // (written by the callback); their difference is the queue's length.
    alignas(64) std::atomic<uint64_t> mQueuedBlocks{0};
    alignas(64) std::atomic<uint64_t> mPlayedBlocks{0};
    int64_t mFrameInBlock = 0;  // the callback's place in the oldest queued block
    // The callback's own: whether it has played a block since the stream
    // opened, and whether silence has played since the last block (the
    // queue's dry, and no late block is waited for).
    bool mHadBlock = false;
    bool mDry = true;
    double mRate = 44100.0;
    double mLatency = 0.0;  // seconds the device buffers, as PortAudio reports it at the open
    alignas(64) std::atomic<int64_t> mUnderrunFrames{0};

    // Steady-clock nanoseconds of the last callback, or of the start.
    std::atomic<int64_t> mLastCallbackNs{0};
    CallbackPace mPace{44100.0, kPaceFactor, kBurstSeconds};  // set again at each open
};

}  // namespace platform
