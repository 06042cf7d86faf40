#pragma once

// The engine's services, all fake: a simulated clock with its timers, a fake
// audio system, fake sockets and a fake library loader.

#include <memory>
#include <vector>

#include "FakeAudio.h"
#include "FakeClock.h"
#include "FakeLibraries.h"
#include "FakeSocket.h"
#include "platform/EngineServices.h"

namespace fakes {

class FakeServices final : public platform::EngineServices {
public:
    platform::Clock& clock() override { return fakeClock; }
    std::unique_ptr<platform::Timer> CreateTimer() override { return fakeClock.NewTimer(); }
    std::unique_ptr<platform::PortAudioLibrary> CreateAudioLibrary() override {
        return std::make_unique<FakeAudioLibrary>(audio);
    }
    std::unique_ptr<platform::TcpSocket> CreateSocket() override {
        auto rec = std::make_shared<FakeSocketRecord>();
        sockets.push_back(rec);
        return std::make_unique<FakeSocket>(rec);
    }
    platform::LibraryLoader& libraries() override { return realLibraries ? *realLibraries : loader; }

    FakeSocketRecord* lastSocket() const { return sockets.empty() ? nullptr : sockets.back().get(); }

    FakeClock fakeClock;
    FakeAudioSystem audio;
    FakeLibraryLoader loader;
    platform::LibraryLoader* realLibraries = nullptr;  // when set, used instead of `loader`
    std::vector<std::shared_ptr<FakeSocketRecord>> sockets;  // every socket created, in order
};

}  // namespace fakes
