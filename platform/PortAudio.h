#pragma once

// The audio output seam: a PortAudio library object (devices, host APIs, error
// texts) and a buffered output stream that takes whole 50 ms blocks of float
// stereo audio and plays them in order on its own thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform {

struct PortAudioDeviceInfo {
    std::string Name;
    int64_t HostApiIndex = -1;
    int64_t maxInputChannels = 0;
    int64_t maxOutputChannels = 0;
    double DefaultHighOutputLatency = 0.0;
};

struct PortAudioHostApiInfo {
    std::string Name;
};

struct PortAudioStreamInfo {
    double OutputLatency = 0.0;  // seconds
};

// Sample format numbers follow PortAudio's own: 1 is 32-bit float.
constexpr int64_t kPaFloat32 = 1;

struct PortAudioStreamParameters {
    int64_t Device = -1;
    int64_t ChannelCount = 0;
    int64_t SampleFormat = 0;
    // Left unset, the stream uses the device's default low output latency.
    std::optional<double> SuggestedLatency;
};

class PortAudioBufferedStream {
public:
    // Frames in one queue slot: 50 ms at 44,100 Hz. Blocks of any other length
    // are refused.
    static constexpr int64_t kBlockFrames = 2205;

    virtual ~PortAudioBufferedStream() = default;

    // When set, a queue that runs dry plays silence and the stream keeps
    // running instead of stopping.
    virtual void SetNoUnderflow(bool on) = 0;

    // Both return 0 when the stream is open, else a PortAudio error code.
    virtual int64_t OpenDefaultStream(int64_t channels, double sampleRate) = 0;
    // framesPerBuffer 0 lets PortAudio choose; streamFlags are PortAudio's.
    virtual int64_t OpenStream(const PortAudioStreamParameters& parameters, double sampleRate,
                               int64_t framesPerBuffer, int64_t streamFlags) = 0;

    // Free block slots in the queue.
    virtual int64_t FreeSpace() = 0;
    // Copies one block (kBlockFrames samples per channel) into the queue behind
    // those already queued. False when no slot is free, the stream is not open
    // or the block is not exactly one block long.
    virtual bool AddFloatAudioStereo(std::span<const float> left, std::span<const float> right) = 0;

    // 1 while the stream is running, 0 when it is not, negative on error.
    virtual int64_t IsStreamActive() = 0;
    virtual int64_t Start() = 0;
    virtual int64_t Stop() = 0;
    virtual int64_t Close() = 0;
    virtual std::optional<PortAudioStreamInfo> Info() = 0;

    // A running count of the frames of silence the stream has played where
    // the queue had run dry after its first block: the producer's gaps, and
    // the dead air after its last block alike. Read after queuing a block, it
    // includes every frame of silence that plays before that block.
    virtual int64_t UnderrunFrames() = 0;
};

class PortAudioLibrary {
public:
    virtual ~PortAudioLibrary() = default;
    virtual int64_t CountDevices() = 0;
    virtual std::optional<PortAudioDeviceInfo> DeviceInfo(int64_t device) = 0;
    virtual std::optional<PortAudioHostApiInfo> HostApiInfo(int64_t hostApi) = 0;
    virtual std::string ErrorText(int64_t code) = 0;
    // A new stream object, not yet open.
    virtual std::unique_ptr<PortAudioBufferedStream> NewBufferedStream() = 0;
};

}  // namespace platform
