// Opening the output stream and listing the devices that can play.

#include <gtest/gtest.h>

#include "support/EngineProbe.h"

using engine::Radevazavidor;
using platform::PortAudioDeviceInfo;
using platform::PortAudioHostApiInfo;
using testing_support::EngineHarness;

namespace {
PortAudioDeviceInfo Device(const char* name, int64_t host, int64_t in, int64_t out, double high = 0.1) {
    PortAudioDeviceInfo d;
    d.Name = name;
    d.HostApiIndex = host;
    d.maxInputChannels = in;
    d.maxOutputChannels = out;
    d.DefaultHighOutputLatency = high;
    return d;
}
}  // namespace

TEST(OutputDevices, ListsOnlyDevicesThatCanPlayLabelledWithTheirHostApi) {
    fakes::FakeServices s;
    s.audio.hostApis = {PortAudioHostApiInfo{"ALSA"}, std::nullopt};
    s.audio.devices = {
        Device("Speakers", 0, 0, 2),
        Device("Microphone", 0, 2, 0),  // input only
        std::nullopt,                   // an index without a device
        Device("HDMI", 1, 0, 8),        // host API info missing
        Device("Odd host", 7, 0, 1),    // host API index out of range
    };
    std::vector<std::string> names = {"stale"};
    std::vector<int64_t> ids = {42};
    Radevazavidor::OutputDevices(s, names, ids);
    EXPECT_EQ(names, (std::vector<std::string>{"Speakers (ALSA)", "HDMI", "Odd host"}));
    EXPECT_EQ(ids, (std::vector<int64_t>{0, 3, 4}));
    EXPECT_EQ(s.audio.librariesCreated, 1);  // a library of its own, not the engine's
}

TEST(OutputDevices, NoDevicesEmptiesTheArrays) {
    fakes::FakeServices s;
    std::vector<std::string> names = {"a", "b"};
    std::vector<int64_t> ids = {1, 2};
    Radevazavidor::OutputDevices(s, names, ids);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(ids.empty());
}

TEST(OutputDevices, TheCountIsAskedAgainBeforeEachDevice) {
    fakes::FakeServices s;
    s.audio.hostApis = {PortAudioHostApiInfo{"ALSA"}};
    s.audio.devices = {Device("A", 0, 0, 2), Device("B", 0, 0, 2), Device("C", 0, 0, 2)};
    // The last device goes away while the list is being walked.
    s.audio.onCountDevices = [&](int64_t read) {
        if (read == 1) s.audio.devices.pop_back();
    };
    std::vector<std::string> names;
    std::vector<int64_t> ids;
    Radevazavidor::OutputDevices(s, names, ids);
    EXPECT_EQ(names, (std::vector<std::string>{"A (ALSA)", "B (ALSA)"}));
}

TEST(OpenOutput, NegativeIndicesOpenTheSystemDefault) {
    for (int64_t index : {-1, -7}) {
        EngineHarness h;
        h.services.audio.capacity = 12;
        h.services.audio.info = platform::PortAudioStreamInfo{0.0232};
        EXPECT_TRUE(h.engine->OpenOutput(index));
        EXPECT_EQ(h.out()->calls, (std::vector<std::string>{"NoUnderflow=true", "OpenDefaultStream(2,44100)"}));
        EXPECT_EQ(h.probe.queueCapacity(), 12);
        EXPECT_DOUBLE_EQ(h.probe.outputLatency(), 0.0232);
        EXPECT_TRUE(h.log.empty());
    }
}

TEST(OpenOutput, ADeviceIndexGoesThroughOpenStreamWithItsParameters) {
    EngineHarness h;
    h.services.audio.devices = {Device("Speakers", 0, 0, 2, 0.186)};
    EXPECT_TRUE(h.engine->OpenOutput(0));
    EXPECT_EQ(h.out()->calls, (std::vector<std::string>{"NoUnderflow=true", "OpenStream(0,44100,0,0)"}));
    const auto& p = *h.out()->openedWith;
    EXPECT_EQ(p.Device, 0);
    EXPECT_EQ(p.ChannelCount, 2);
    EXPECT_EQ(p.SampleFormat, platform::kPaFloat32);
    EXPECT_EQ(p.SuggestedLatency, 0.186);

    // An index without device info is still tried, with the latency left unset.
    EXPECT_TRUE(h.engine->OpenOutput(5));
    EXPECT_EQ(h.out()->openedWith->Device, 5);
    EXPECT_FALSE(h.out()->openedWith->SuggestedLatency.has_value());
}

TEST(OpenOutput, TheOldStreamIsStoppedAndClosedBeforeTheNewOneOpens) {
    EngineHarness h;
    ASSERT_TRUE(h.engine->OpenOutput(-1));
    h.services.audio.openResults = {-9996};
    EXPECT_FALSE(h.engine->OpenOutput(3));
    EXPECT_EQ(h.services.audio.journal,
              (std::vector<std::string>{"0:NoUnderflow=true", "0:OpenDefaultStream(2,44100)", "0:Stop", "0:Close",
                                        "1:NoUnderflow=true", "1:OpenStream(3,44100,0,0)"}));
    EXPECT_TRUE(h.services.audio.streams[0]->destroyed);
    // The failed stream is dropped without Stop or Close, and the engine has no output.
    EXPECT_TRUE(h.services.audio.streams[1]->destroyed);
    EXPECT_FALSE(h.probe.hasOutput());
    EXPECT_EQ(h.log, std::vector<std::string>{"Audio output error -9996: Invalid device"});
    EXPECT_EQ(h.engine->OutputDelaySeconds(), 0.0);
}

TEST(OpenOutput, AStreamWithoutInfoHasNoLatency) {
    EngineHarness h;
    h.services.audio.info = platform::PortAudioStreamInfo{0.3};
    ASSERT_TRUE(h.engine->OpenOutput(-1));
    h.services.audio.info = std::nullopt;
    ASSERT_TRUE(h.engine->OpenOutput(-1));
    EXPECT_EQ(h.probe.outputLatency(), 0.0);
}

TEST(OpenOutput, NoMessageIsBuiltWithoutALogHandler) {
    EngineHarness h;
    h.engine->Log = nullptr;
    h.services.audio.openResults = {-9985};
    EXPECT_FALSE(h.engine->OpenOutput(-1));
    EXPECT_FALSE(h.probe.hasOutput());
}
