#include "RealPortAudioBufferedStream.h"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace platform {

namespace {
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

struct RealPortAudioBufferedStream::Callback {
    static int Run(const void* /*input*/, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                   PaStreamCallbackFlags, void* self) {
        const double held = time && time->currentTime > 0.0 ? time->outputBufferDacTime - time->currentTime : -1.0;
        return static_cast<RealPortAudioBufferedStream*>(self)->Play(static_cast<float*>(output), frames, held);
    }
};

RealPortAudioBufferedStream::RealPortAudioBufferedStream() : mSlots(size_t(kSlots * kBlockFrames * 2)) {}

RealPortAudioBufferedStream::~RealPortAudioBufferedStream() {
    // Closing waits for the callback to return, so nothing it reads is freed
    // under it.
    Close();
}

void RealPortAudioBufferedStream::SetNoUnderflow(bool on) { mNoUnderflow.store(on, std::memory_order_relaxed); }

int64_t RealPortAudioBufferedStream::CheckCanOpen(int64_t channels) const {
    if (!mSession.Ok()) return mSession.Error();
    if (mStream) return paStreamIsNotStopped;
    if (channels != 2) return paInvalidChannelCount;
    return paNoError;
}

int64_t RealPortAudioBufferedStream::CheckServer(int64_t device) const {
    // PortAudio would try its dead client and fail, noisily.
    return mSession.OnJack(device) && mSession.CheckJackLost() ? paDeviceUnavailable : paNoError;
}

bool RealPortAudioBufferedStream::ServerLost(bool check) const {
    return mOnJack && (check ? mSession.CheckJackLost() : mSession.JackLost());
}

int64_t RealPortAudioBufferedStream::OpenDefaultStream(int64_t channels, double sampleRate) {
    if (const int64_t refused = CheckCanOpen(channels)) return refused;
    PaStreamParameters out{};
    out.device = Pa_GetDefaultOutputDevice();
    if (out.device == paNoDevice) return paDeviceUnavailable;
    if (const int64_t refused = CheckServer(out.device)) return refused;
    out.channelCount = 2;
    out.sampleFormat = paFloat32;
    const PaDeviceInfo* device = Pa_GetDeviceInfo(out.device);
    out.suggestedLatency = std::max(device ? device->defaultHighOutputLatency : 0.0, kLeastLatency);
    out.hostApiSpecificStreamInfo = nullptr;

    PaStream* stream = nullptr;
    const PaError error = Pa_OpenStream(&stream, nullptr, &out, sampleRate, paFramesPerBufferUnspecified, paNoFlag,
                                        Callback::Run, this);
    if (error == paNoError) {
        mStream = stream;
        mPace = CallbackPace(sampleRate, kPaceFactor, kBurstSeconds);
        mOnJack = mSession.OnJack(out.device);
        ReadyCallback(sampleRate);
    }
    return error;
}

int64_t RealPortAudioBufferedStream::OpenStream(const PortAudioStreamParameters& parameters, double sampleRate,
                                                int64_t framesPerBuffer, int64_t streamFlags) {
    if (const int64_t refused = CheckCanOpen(parameters.ChannelCount)) return refused;
    if (parameters.Device < 0 || parameters.Device >= Pa_GetDeviceCount()) return paInvalidDevice;
    if (parameters.SampleFormat != kPaFloat32) return paSampleFormatNotSupported;
    if (framesPerBuffer < 0) return paBufferTooSmall;
    if (uint64_t(framesPerBuffer) > std::numeric_limits<unsigned long>::max()) return paBufferTooBig;
    if (streamFlags < 0 || uint64_t(streamFlags) > std::numeric_limits<PaStreamFlags>::max()) return paInvalidFlag;
    if (const int64_t refused = CheckServer(parameters.Device)) return refused;

    PaStreamParameters out{};
    out.device = PaDeviceIndex(parameters.Device);
    out.channelCount = 2;
    out.sampleFormat = paFloat32;
    if (parameters.SuggestedLatency) {
        out.suggestedLatency = *parameters.SuggestedLatency;
    } else {
        const PaDeviceInfo* device = Pa_GetDeviceInfo(out.device);
        out.suggestedLatency = device ? device->defaultLowOutputLatency : 0.0;
    }
    out.suggestedLatency = std::max(out.suggestedLatency, kLeastLatency);
    out.hostApiSpecificStreamInfo = nullptr;

    PaStream* stream = nullptr;
    const PaError error = Pa_OpenStream(&stream, nullptr, &out, sampleRate, (unsigned long)framesPerBuffer,
                                        PaStreamFlags(streamFlags), Callback::Run, this);
    if (error == paNoError) {
        mStream = stream;
        mPace = CallbackPace(sampleRate, kPaceFactor, kBurstSeconds);
        mOnJack = mSession.OnJack(parameters.Device);
        ReadyCallback(sampleRate);
    }
    return error;
}

int64_t RealPortAudioBufferedStream::Queued() const {
    // Only this thread moves mQueuedBlocks; acquiring mPlayedBlocks makes sure
    // the callback is done with a slot before it is counted free and refilled.
    return int64_t(mQueuedBlocks.load(std::memory_order_relaxed) -
                   mPlayedBlocks.load(std::memory_order_acquire));
}

int64_t RealPortAudioBufferedStream::FreeSpace() { return mStream ? kSlots - Queued() : 0; }

bool RealPortAudioBufferedStream::AddFloatAudioStereo(std::span<const float> left, std::span<const float> right) {
    if (!mStream || left.size() != size_t(kBlockFrames) || right.size() != size_t(kBlockFrames)) return false;
    if (Queued() >= kSlots) return false;
    const uint64_t block = mQueuedBlocks.load(std::memory_order_relaxed);
    float* slot = Slot(block);
    for (size_t i = 0; i < size_t(kBlockFrames); ++i) {
        slot[2 * i] = left[i];
        slot[2 * i + 1] = right[i];
    }
    // Publishes the slot's samples to the callback.
    mQueuedBlocks.store(block + 1, std::memory_order_release);
    return true;
}

void RealPortAudioBufferedStream::Pace(unsigned long frames) {
    const int64_t now = NowNs();
    mLastCallbackNs.store(now, std::memory_order_relaxed);
    const double wait = mPace.Took(now, frames);
    if (wait > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

void RealPortAudioBufferedStream::ReadyCallback(double sampleRate) {
    mRate = sampleRate;
    const PaStreamInfo* info = Pa_GetStreamInfo(mStream);
    mLatency = info && std::isfinite(info->outputLatency) ? std::max(info->outputLatency, 0.0) : 0.0;
    mHadBlock = false;
    mDry = true;
}

int64_t RealPortAudioBufferedStream::DryWaitEnd(int64_t nowNs, unsigned long frames, double heldSeconds) const {
    // What the device holds is at most its whole buffer; a host that does not
    // say is taken to have just asked for this buffer's room in it.
    const double held = heldSeconds >= 0.0 && std::isfinite(heldSeconds) ? std::min(heldSeconds, mLatency)
                                                                         : mLatency - double(frames) / mRate;
    const double margin = std::max(kLeastDryMargin, mLatency / 4.0);
    const double wait = std::min(held - margin, kLongestDryWait);
    return wait > 0.0 ? nowNs + int64_t(wait * 1e9) : nowNs;
}

int RealPortAudioBufferedStream::Play(float* out, unsigned long frames, double heldSeconds) {
    const int result = Fill(out, frames, mDry ? 0 : DryWaitEnd(NowNs(), frames, heldSeconds));
    Pace(frames);
    return result;
}

int RealPortAudioBufferedStream::Fill(float* out, unsigned long frames, int64_t waitUntilNs) {
    uint64_t played = mPlayedBlocks.load(std::memory_order_relaxed);  // only this thread moves it
    unsigned long done = 0;
    while (done < frames) {
        if (played != mQueuedBlocks.load(std::memory_order_acquire)) {
            const unsigned long n =
                std::min<unsigned long>(frames - done, (unsigned long)(kBlockFrames - mFrameInBlock));
            std::memcpy(out + 2 * done, Slot(played) + 2 * mFrameInBlock, 2 * n * sizeof(float));
            done += n;
            mFrameInBlock += int64_t(n);
            if (mFrameInBlock == kBlockFrames) {
                mFrameInBlock = 0;
                ++played;
                // Hands the slot back only after its last frame was copied out.
                mPlayedBlocks.store(played, std::memory_order_release);
            }
            mHadBlock = true;
            mDry = false;
            continue;
        }
        if (!mDry && NowNs() < waitUntilNs) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        if (!mHadBlock) break;
        // Counted before the queue is looked at once more, as a producer
        // queues before it reads the count: one of the two sees the other, so
        // silence that plays before a block is in the count read after it.
        const int64_t missing = int64_t(frames - done);
        mUnderrunFrames.fetch_add(missing, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (played == mQueuedBlocks.load(std::memory_order_seq_cst)) break;
        // A block came after all: it plays instead.
        mUnderrunFrames.fetch_sub(missing, std::memory_order_relaxed);
    }
    if (done == frames) return paContinue;
    std::memset(out + 2 * done, 0, 2 * (frames - done) * sizeof(float));
    mDry = true;
    return mNoUnderflow.load(std::memory_order_relaxed) ? paContinue : paComplete;
}

int64_t RealPortAudioBufferedStream::UnderrunFrames() {
    // Orders this read after any block queued before it (see Fill).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return mUnderrunFrames.load(std::memory_order_seq_cst);
}

int64_t RealPortAudioBufferedStream::IsStreamActive() {
    if (!mStream) return 0;
    if (ServerLost(false)) return paDeviceUnavailable;
    const PaError active = Pa_IsStreamActive(mStream);
    if (active == 1 && double(NowNs() - mLastCallbackNs.load(std::memory_order_relaxed)) * 1e-9 > kStallSeconds)
        return paTimedOut;
    return active;
}

int64_t RealPortAudioBufferedStream::Start() {
    if (!mStream) return paBadStreamPtr;
    if (ServerLost(false)) return paDeviceUnavailable;
    if (Pa_IsStreamStopped(mStream) == 0) {
        if (Pa_IsStreamActive(mStream) == 1) return paNoError;  // already playing
        // Its JACK server shut it down (JACK may not have told us yet), or it
        // ran dry and finished by itself; PortAudio starts only a stopped stream.
        if (ServerLost(true)) return paDeviceUnavailable;
        Pa_AbortStream(mStream);
    }
    // The callback thread starts after this; it has not run yet.
    mLastCallbackNs.store(NowNs(), std::memory_order_relaxed);
    mPace.Restart();
    return Pa_StartStream(mStream);
}

// Stopping would wait for the device to play what it holds, and a device that
// has gone never does; aborting returns at once whatever the device does.
// PortAudio's JACK streams wait for their server even when aborted: one whose
// server has gone is left as it is.
int64_t RealPortAudioBufferedStream::Stop() {
    if (!mStream) return paBadStreamPtr;
    if (ServerLost(true)) return paDeviceUnavailable;
    return Pa_AbortStream(mStream);
}

int64_t RealPortAudioBufferedStream::Close() {
    if (!mStream) return paBadStreamPtr;
    // Aborts a running stream and returns once its callback is over. PortAudio
    // forgets the stream whatever the result, so this object does too. A JACK
    // stream whose server has gone is let go of without a word to PortAudio,
    // which would wait for the server: its callback never runs again, as the
    // client it ran on is dead, and PortAudio is never terminated after that
    // (PortAudioSession), so nothing frees it under anyone. Only a server
    // known to be gone counts (its shutdown notice came, or nothing answers
    // at its socket: either way it runs no more cycles). One that is slow or
    // refuses a client may still run the callback, so its stream is closed
    // through PortAudio, whatever the wait, before this object can go.
    const PaError error = ServerLost(true) ? paDeviceUnavailable : Pa_CloseStream(mStream);
    mStream = nullptr;
    mOnJack = false;
    mQueuedBlocks.store(0, std::memory_order_relaxed);
    mPlayedBlocks.store(0, std::memory_order_relaxed);
    mFrameInBlock = 0;
    return error;
}

std::optional<PortAudioStreamInfo> RealPortAudioBufferedStream::Info() {
    if (!mStream) return std::nullopt;
    const PaStreamInfo* info = Pa_GetStreamInfo(mStream);
    if (!info) return std::nullopt;
    return PortAudioStreamInfo{info->outputLatency};
}

}  // namespace platform
