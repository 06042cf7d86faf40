#pragma once

// A fake PortAudio: a test sets the devices, host APIs, open results, queue
// capacity, refusals and stream info, and reads back every block a stream was
// given and every call made on it. A stream's record outlives the stream
// object, so a test can inspect a stream the engine has already dropped.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PortAudio.h"

namespace fakes {

struct FakeStreamRecord {
    // What the test sets (copied from the system at creation, changeable later).
    int64_t capacity = 16;
    int refuseNext = 0;  // refuse this many AddFloatAudioStereo calls
    // Sees every accepted block as it is queued; with keepBlocks off the
    // blocks are not stored, for runs that queue millions of them.
    std::function<void(std::span<const float> left, std::span<const float> right)> onBlock;
    bool keepBlocks = true;
    std::optional<platform::PortAudioStreamInfo> info;
    int64_t startResult = 0;  // what Start returns; the stream runs only on 0
    int64_t lostWith = 0;     // when not 0, the error IsStreamActive reports: the device went away
    int64_t underrunFrames = 0;  // what UnderrunFrames reports: a test adds the silence it has the stream play

    // What the test reads.
    int number = 0;                  // 0 for the first stream created, 1 for the next...
    std::vector<std::string> calls;  // every call but FreeSpace and IsStreamActive; "Add" for an accepted block
    std::vector<std::vector<float>> accepted;       // every accepted left block, in order
    std::vector<std::vector<float>> acceptedRight;  // the matching right blocks
    std::deque<size_t> queued;                      // numbers of the blocks not yet played
    size_t blocksAccepted = 0;
    bool noUnderflow = false;
    bool isOpen = false;
    bool active = false;
    bool destroyed = false;
    std::optional<platform::PortAudioStreamParameters> openedWith;  // set by OpenStream

    int64_t FreeSpace() const { return isOpen ? capacity - int64_t(queued.size()) : 0; }
    // Plays up to n queued blocks, freeing their slots; returns how many played.
    int Play(int n = 1) {
        int played = 0;
        for (; played < n && !queued.empty(); ++played) queued.pop_front();
        return played;
    }
    // Every accepted sample in order, as one run.
    std::vector<float> AllAccepted() const {
        std::vector<float> all;
        for (const auto& b : accepted) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
};

// State shared by every fake library object and stream, as the one real
// audio system behind PortAudio would be.
struct FakeAudioSystem {
    std::vector<std::optional<platform::PortAudioDeviceInfo>> devices;
    std::vector<std::optional<platform::PortAudioHostApiInfo>> hostApis;
    // Results of the next opens, in order; when empty, opens succeed with 0.
    std::deque<int64_t> openResults;
    int64_t capacity = 16;
    std::optional<platform::PortAudioStreamInfo> info = platform::PortAudioStreamInfo{0.05};
    int64_t startResult = 0;  // copied into each new stream
    // Called before each device-count read with the number of earlier reads;
    // lets a test change the device list while it is being walked.
    std::function<void(int64_t readNumber)> onCountDevices;

    std::vector<std::shared_ptr<FakeStreamRecord>> streams;  // every stream created, in order
    // Every call on any stream, as "<stream number>:<call>", in the order made.
    std::vector<std::string> journal;
    bool recordCalls = true;  // off: neither `journal` nor a stream's `calls` grows
    int librariesCreated = 0;
    int64_t countReads = 0;

    FakeStreamRecord* lastStream() const { return streams.empty() ? nullptr : streams.back().get(); }

    int64_t NextOpenResult() {
        if (openResults.empty()) return 0;
        int64_t r = openResults.front();
        openResults.pop_front();
        return r;
    }
};

class FakeAudioStream final : public platform::PortAudioBufferedStream {
public:
    FakeAudioStream(FakeAudioSystem& system, std::shared_ptr<FakeStreamRecord> record)
        : mSystem(system), mRec(std::move(record)) {}
    ~FakeAudioStream() override { mRec->destroyed = true; }

    void SetNoUnderflow(bool on) override {
        mRec->noUnderflow = on;
        Note(on ? "NoUnderflow=true" : "NoUnderflow=false");
    }
    int64_t OpenDefaultStream(int64_t channels, double sampleRate) override {
        Note("OpenDefaultStream(" + std::to_string(channels) + "," + std::to_string(int64_t(sampleRate)) + ")");
        return Opened(mSystem.NextOpenResult());
    }
    int64_t OpenStream(const platform::PortAudioStreamParameters& p, double sampleRate, int64_t framesPerBuffer,
                       int64_t flags) override {
        Note("OpenStream(" + std::to_string(p.Device) + "," + std::to_string(int64_t(sampleRate)) + "," +
             std::to_string(framesPerBuffer) + "," + std::to_string(flags) + ")");
        mRec->openedWith = p;
        return Opened(mSystem.NextOpenResult());
    }
    int64_t FreeSpace() override { return mRec->FreeSpace(); }
    bool AddFloatAudioStereo(std::span<const float> left, std::span<const float> right) override {
        if (mRec->refuseNext > 0) {
            --mRec->refuseNext;
            return false;
        }
        if (!mRec->isOpen || mRec->FreeSpace() <= 0 || left.size() != size_t(kBlockFrames) ||
            right.size() != size_t(kBlockFrames))
            return false;
        if (mRec->onBlock) mRec->onBlock(left, right);
        if (mRec->keepBlocks) {
            mRec->accepted.emplace_back(left.begin(), left.end());
            mRec->acceptedRight.emplace_back(right.begin(), right.end());
        }
        mRec->queued.push_back(mRec->blocksAccepted++);
        Note("Add");
        return true;
    }
    int64_t IsStreamActive() override {
        if (mRec->lostWith != 0) return mRec->lostWith;
        return mRec->active ? 1 : 0;
    }
    int64_t Start() override {
        Record("Start", mRec->startResult == 0);
        return mRec->startResult;
    }
    int64_t Stop() override { return Record("Stop", false); }
    int64_t Close() override {
        mRec->isOpen = false;
        return Record("Close", false);
    }
    std::optional<platform::PortAudioStreamInfo> Info() override { return mRec->info; }
    int64_t UnderrunFrames() override { return mRec->underrunFrames; }

private:
    int64_t Opened(int64_t result) {
        if (result == 0) mRec->isOpen = true;
        return result;
    }
    int64_t Record(const char* call, bool active) {
        Note(call);
        mRec->active = active;
        return 0;
    }
    void Note(const std::string& call) {
        if (!mSystem.recordCalls) return;
        mRec->calls.push_back(call);
        mSystem.journal.push_back(std::to_string(mRec->number) + ":" + call);
    }

    FakeAudioSystem& mSystem;
    std::shared_ptr<FakeStreamRecord> mRec;
};

class FakeAudioLibrary final : public platform::PortAudioLibrary {
public:
    explicit FakeAudioLibrary(FakeAudioSystem& system) : mSystem(system) { ++mSystem.librariesCreated; }

    int64_t CountDevices() override {
        if (mSystem.onCountDevices) mSystem.onCountDevices(mSystem.countReads);
        ++mSystem.countReads;
        return int64_t(mSystem.devices.size());
    }
    std::optional<platform::PortAudioDeviceInfo> DeviceInfo(int64_t device) override {
        if (device < 0 || device >= int64_t(mSystem.devices.size())) return std::nullopt;
        return mSystem.devices[size_t(device)];
    }
    std::optional<platform::PortAudioHostApiInfo> HostApiInfo(int64_t hostApi) override {
        if (hostApi < 0 || hostApi >= int64_t(mSystem.hostApis.size())) return std::nullopt;
        return mSystem.hostApis[size_t(hostApi)];
    }
    std::string ErrorText(int64_t code) override {
        if (code == -9996) return "Invalid device";
        if (code == -9985) return "Device unavailable";
        return "Fake error " + std::to_string(code);
    }
    std::unique_ptr<platform::PortAudioBufferedStream> NewBufferedStream() override {
        auto rec = std::make_shared<FakeStreamRecord>();
        rec->number = int(mSystem.streams.size());
        rec->capacity = mSystem.capacity;
        rec->info = mSystem.info;
        rec->startResult = mSystem.startResult;
        mSystem.streams.push_back(rec);
        return std::make_unique<FakeAudioStream>(mSystem, rec);
    }

private:
    FakeAudioSystem& mSystem;
};

}  // namespace fakes
