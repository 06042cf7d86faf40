// Opening the output stream and listing the devices that can play.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>

#include "support/EngineProbe.h"

using engine::Radevazavidor;
using platform::PortAudioDeviceInfo;
using platform::PortAudioHostApiInfo;
using testing_support::EngineHarness;

namespace {
// Builds the device record the fake audio system hands out. `high` becomes
// `DefaultHighOutputLatency`, which a device open passes on as the suggested latency. Its 0.1 s
// default only matters to tests that check that value.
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

// A device is listed only when it has output channels. Host API index 0 has info, so "Speakers"
// gets " (ALSA)". Index 1 has no info and index 7 lies past the end of `hostApis`, so those two
// keep their bare names. The ids are the positions in `devices`, so the empty slot at 2 leaves a
// gap: 0, 3, 4.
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
    // Both arrays start with stale entries. The expected results hold none of them, so the lists
    // are replaced rather than appended to.
    std::vector<std::string> names = {"stale"};
    std::vector<int64_t> ids = {42};
    Radevazavidor::OutputDevices(s, names, ids);
    EXPECT_EQ(names, (std::vector<std::string>{"Speakers (ALSA)", "HDMI", "Odd host"}));
    EXPECT_EQ(ids, (std::vector<int64_t>{0, 3, 4}));
    // Listing devices makes its own audio library through the services, so it works with or
    // without a running engine.
    EXPECT_EQ(s.audio.librariesCreated, 1);  // a library of its own, not the engine's
}

// With no devices in the fake, both prefilled arrays come back empty rather than keeping their old
// entries.
TEST(OutputDevices, NoDevicesEmptiesTheArrays) {
    fakes::FakeServices s;
    std::vector<std::string> names = {"a", "b"};
    std::vector<int64_t> ids = {1, 2};
    Radevazavidor::OutputDevices(s, names, ids);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(ids.empty());
}

// `onCountDevices` is called with how many devices have been read so far. That lets the device
// list change while it is being walked.
TEST(OutputDevices, TheCountIsAskedAgainBeforeEachDevice) {
    fakes::FakeServices s;
    s.audio.hostApis = {PortAudioHostApiInfo{"ALSA"}};
    s.audio.devices = {Device("A", 0, 0, 2), Device("B", 0, 0, 2), Device("C", 0, 0, 2)};
    // The last device goes away while the list is being walked.
    s.audio.onCountDevices = [&](int64_t read) {
        // Trace: the count is 3 and A is read. At read == 1, C is removed, so the next count is 2.
        // B is read, and at read == 2 the loop stops, so C is never looked up.
        if (read == 1) s.audio.devices.pop_back();
    };
    std::vector<std::string> names;
    std::vector<int64_t> ids;
    Radevazavidor::OutputDevices(s, names, ids);
    EXPECT_EQ(names, (std::vector<std::string>{"A (ALSA)", "B (ALSA)"}));
}

// Any negative index, not just -1, means the system default. No device parameters are built for
// it.
TEST(OpenOutput, NegativeIndicesOpenTheSystemDefault) {
    for (int64_t index : {-1, -7}) {
        EngineHarness h;
        h.services.audio.capacity = 12;
        h.services.audio.info = platform::PortAudioStreamInfo{0.0232};
        EXPECT_TRUE(h.engine->OpenOutput(index));
        // NoUnderflow is set on the stream before it is opened. The default stream is opened with
        // 2 channels at 44100.
        EXPECT_EQ(h.out()->calls, (std::vector<std::string>{"NoUnderflow=true", "OpenDefaultStream(2,44100)"}));
        // The queue capacity and the latency kept by the engine are taken from the opened stream:
        // 12 and 0.0232 s here.
        EXPECT_EQ(h.probe.queueCapacity(), 12);
        EXPECT_DOUBLE_EQ(h.probe.outputLatency(), 0.0232);
        EXPECT_TRUE(h.log.empty());
    }
}

// A non-negative index opens through OpenStream with explicit stream parameters instead of the
// default-stream call.
TEST(OpenOutput, ADeviceIndexGoesThroughOpenStreamWithItsParameters) {
    EngineHarness h;
    h.services.audio.devices = {Device("Speakers", 0, 0, 2, 0.186)};
    EXPECT_TRUE(h.engine->OpenOutput(0));
    EXPECT_EQ(h.out()->calls, (std::vector<std::string>{"NoUnderflow=true", "OpenStream(0,44100,0,0)"}));
    const auto& p = *h.out()->openedWith;
    EXPECT_EQ(p.Device, 0);
    EXPECT_EQ(p.ChannelCount, 2);
    EXPECT_EQ(p.SampleFormat, platform::kPaFloat32);
    // The suggested latency is the device's `DefaultHighOutputLatency`, 0.186, passed through
    // unchanged.
    EXPECT_EQ(p.SuggestedLatency, 0.186);

    // An index without device info is still tried, with the latency left unset.
    EXPECT_TRUE(h.engine->OpenOutput(5));
    // Device 5 has no entry in `devices`, yet the open is still attempted on that index.
    EXPECT_EQ(h.out()->openedWith->Device, 5);
    EXPECT_FALSE(h.out()->openedWith->SuggestedLatency.has_value());
}

// Every case starts with stream 0 playing the default, then asks for device 3. Each journal entry
// is prefixed with the number of the stream it was made on.
TEST(OpenOutput, TheOldStreamPlaysUntilTheNewOneHasOpened) {
    const std::vector<std::string> first = {"0:NoUnderflow=true", "0:OpenDefaultStream(2,44100)", "1:NoUnderflow=true",
                                            "1:OpenStream(3,44100,0,0)"};
    const struct {
        const char* what;
        std::deque<int64_t> opens;
        std::vector<std::string> then;  // the journal after `first`
        // -1 means the old default still plays, 3 means the new device plays, and -2 means no
        // stream plays at all.
        int64_t device;                 // what plays afterwards; -2: nothing
        std::vector<std::string> log;
    } cases[] = {
        {"opened: the old one closes after", {}, {"0:Stop", "0:Close"}, 3, {}},
        {"refused: the old one plays on", {-9996}, {}, -1, {"Audio output error -9996: Invalid device"}},
        // The device may be held by the stream that plays, under another name.
        {"busy: the old one goes, and the device is tried again", {-9985},
         {"0:Stop", "0:Close", "2:NoUnderflow=true", "2:OpenStream(3,44100,0,0)"}, 3, {}},
        {"busy, and still busy without the old one", {-9985, -9985},
         {"0:Stop", "0:Close", "2:NoUnderflow=true", "2:OpenStream(3,44100,0,0)"}, -2,
         {"Audio output error -9985: Device unavailable"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness h;
        // The failures are queued only after the default has opened, so they apply to the switch
        // alone.
        ASSERT_TRUE(h.engine->OpenOutput(-1));
        h.services.audio.openResults = c.opens;
        // The call reports success only when device 3 ends up playing. A refusal with the old
        // stream playing on still returns false.
        EXPECT_EQ(h.engine->OpenOutput(3), c.device == 3);
        std::vector<std::string> journal = first;
        journal.insert(journal.end(), c.then.begin(), c.then.end());
        EXPECT_EQ(h.services.audio.journal, journal);
        EXPECT_EQ(h.probe.hasOutput(), c.device != -2);
        if (c.device != -2) EXPECT_EQ(h.engine->OutputDevice(), c.device);
        // Stream 0 survives only in the case where it keeps playing (device -1).
        EXPECT_EQ(h.services.audio.streams[0]->destroyed, c.device != -1);
        // A stream that failed to open is dropped without Stop or Close.
        for (size_t i = 1; i < h.services.audio.streams.size(); ++i) {
            const fakes::FakeStreamRecord& s = *h.services.audio.streams[i];
            if (s.isOpen) continue;
            EXPECT_TRUE(s.destroyed);
            // The two calls are "NoUnderflow=true" and the open itself, so a failed stream is
            // never started, stopped or closed.
            EXPECT_EQ(s.calls.size(), 2u);
        }
        EXPECT_EQ(h.log, c.log);
        // With nothing playing, the output delay falls back to 0.
        if (c.device == -2) EXPECT_EQ(h.engine->OutputDelaySeconds(), 0.0);
    }
}

// The first open stores a latency of 0.3. The second stream reports no info, so the stored latency
// must be reset to 0 rather than left at 0.3.
TEST(OpenOutput, AStreamWithoutInfoHasNoLatency) {
    EngineHarness h;
    h.services.audio.info = platform::PortAudioStreamInfo{0.3};
    ASSERT_TRUE(h.engine->OpenOutput(-1));
    h.services.audio.info = std::nullopt;
    ASSERT_TRUE(h.engine->OpenOutput(-1));
    EXPECT_EQ(h.probe.outputLatency(), 0.0);
}

// With no log handler, a failed open still returns false and leaves no output. Nothing in it
// depends on formatting the error message.
TEST(OpenOutput, NoMessageIsBuiltWithoutALogHandler) {
    EngineHarness h;
    h.engine->Log = nullptr;
    h.services.audio.openResults = {-9985};
    EXPECT_FALSE(h.engine->OpenOutput(-1));
    EXPECT_FALSE(h.probe.hasOutput());
}

// A reported latency is kept only when it is a number from 0 to 2 s inclusive. Just above 2 s,
// anything negative, NaN and infinity are all stored as 0.
TEST(OpenOutput, AReportedLatencyThatCannotBeTrueCountsAsUnknown) {
    const struct {
        double reported;
        double kept;
    } cases[] = {
        {0.0232, 0.0232}, {0.0, 0.0}, {2.0, 2.0}, {2.0001, 0.0}, {97'391.8, 0.0}, {-0.01, 0.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0}, {std::numeric_limits<double>::infinity(), 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        EngineHarness h;
        h.services.audio.info = platform::PortAudioStreamInfo{c.reported};
        ASSERT_TRUE(h.engine->OpenOutput(-1));
        EXPECT_EQ(h.probe.outputLatency(), c.kept);
        EXPECT_EQ(h.engine->OutputDelaySeconds(), c.kept);
    }

    // With the absurd figure believed, no block would ever count as heard.
    EngineHarness h;
    // This latency is out of range, so it counts as 0. The six blocks written below therefore
    // become audible as soon as the fake output has played them.
    h.services.audio.info = platform::PortAudioStreamInfo{97'391.8};
    ASSERT_TRUE(h.engine->OpenOutput(-1));
    h.probe.playing() = true;
    // Six blocks at 0.5 fill the output queue in one pump run.
    h.probe.WriteRing(std::vector<float>(size_t(6 * Radevazavidor::kBlock), 0.5f));
    h.probe.Pump();
    // Once all six blocks have played, the peak of 0.5 is handed out. The status line shows an
    // output delay of 0.00 s.
    h.out()->Play(6);
    EXPECT_EQ(h.engine->TakeMeterPeak(), 0.5f);
    EXPECT_EQ(h.engine->StatusText(), "look-ahead 0.0 s \u00b7 output delay 0.00 s");
}

// ---- Choosing an output, and an output that is lost ----

namespace {
// The fake clock counts in microseconds, so this is one second of clock time.
constexpr int64_t kSecond = 1'000'000;

// An engine with its pump running on one device, "Speakers" (index 0), and a
// steady supply of stream audio, so that it keeps queuing blocks as the fake
// output plays them.
struct OutputHarness : EngineHarness {
    // A single output-only device at index 0, under ALSA. With the pump timer running, advancing
    // the fake clock also runs the pump.
    OutputHarness() {
        services.audio.hostApis = {PortAudioHostApiInfo{"ALSA"}};
        services.audio.devices = {Device("Speakers", 0, 0, 2)};
        probe.pumpTimer().SetRunning(true);
    }
    // Runs the pump for `us`, feeding the ring in real time and playing what
    // a working output would play.
    void Run(int64_t us) {
        // Each 50 ms step feeds one block and lets each playing stream take one block from its
        // queue. Five seconds is therefore 100 steps.
        for (int64_t t = 0; t < us; t += 50'000) {
            Feed(Radevazavidor::kBlock);
            // The stream that plays, which need not be the last one made.
            for (const auto& stream : services.audio.streams) {
                // A stream marked lost (nonzero `lostWith`) or stopped plays nothing, so its queue
                // stays full.
                if (stream->isOpen && stream->active && stream->lostWith == 0) stream->Play(1);
            }
            services.fakeClock.Advance(50'000);
        }
    }
    // When each stream was opened, counted from `since`, in whole seconds.
    std::vector<std::string> OpensSince(size_t first) const {
        // For each stream from index `first` on, this collects its second recorded call. The first
        // call is always "NoUnderflow=true", so the second is the open call.
        std::vector<std::string> opens;
        for (size_t i = first; i < services.audio.streams.size(); ++i)
            opens.push_back(services.audio.streams[i]->calls.at(1));
        return opens;
    }
    // Counts every stream created, including those whose open failed.
    size_t Streams() const { return services.audio.streams.size(); }
};
}  // namespace

// When a chosen device fails to open, the default is tried once. When the default itself was
// chosen and fails, there is nothing to fall back to.
TEST(ChooseOutput, AChosenDeviceThatFailsFallsBackToTheDefault) {
    const struct {
        int64_t device;
        std::deque<int64_t> opens;
        bool chosenOpened;
        std::vector<std::string> log;
        bool hasOutput;
    } cases[] = {
        {0, {}, true, {}, true},
        // Index 0 is a device like any other, not the default.
        {0, {-9996}, false, {"Audio output error -9996: Invalid device", "Falling back to the default output"}, true},
        {3, {-9985, -9985},
         false,
         {"Audio output error -9985: Device unavailable", "Falling back to the default output",
          "Audio output error -9985: Device unavailable"},
         false},
        {-1, {-9985}, false, {"Audio output error -9985: Device unavailable"}, false},
    };
    for (const auto& c : cases) {
        // The trace names the chosen device and how many opens were set to fail.
        SCOPED_TRACE("device " + std::to_string(c.device) + ", " + std::to_string(c.opens.size()) + " failures");
        // Start and the output menu choose alike.
        for (bool viaStart : {false, true}) {
            EngineHarness h;
            h.services.audio.openResults = c.opens;
            if (viaStart) {
                h.engine->Start("http://radio.test/", c.device);
                // Start also logs "Can't decode" lines about the stream. Those are removed so only
                // output messages are compared.
                h.log.erase(std::remove_if(h.log.begin(), h.log.end(),
                                           [](const std::string& m) { return m.starts_with("Can't decode"); }),
                            h.log.end());
            } else {
                EXPECT_EQ(h.engine->ChooseOutput(c.device), c.chosenOpened);
            }
            EXPECT_EQ(h.log, c.log);
            EXPECT_EQ(h.probe.hasOutput(), c.hasOutput);
            // A fallback happens only when the choice failed and was a real device (index 0 or
            // above).
            const bool fellBack = !c.chosenOpened && c.device >= 0;
            // A fallback adds the default's stream to the failed one, giving two streams in total.
            EXPECT_EQ(h.services.audio.streams.size(), fellBack ? 2u : 1u);
            if (fellBack) {
                EXPECT_EQ(h.out()->calls.at(1), "OpenDefaultStream(2,44100)");
            }
        }
    }
}

// The air goes on on the output that played until the chosen one plays.
TEST(ChooseOutput, AChoiceThatFailsCostsNoAir) {
    // Each case first plays on `playing` for 5 s, then chooses `chosen`. It checks which stream
    // carries the air afterwards.
    const struct {
        const char* what;
        int64_t playing;  // the output playing before the choice
        int64_t chosen;
        std::deque<int64_t> opens;
        bool chosenOpened;
        int64_t after;             // the output playing after it
        size_t newStreams;         // streams created by the choice
        bool oldPlaysOn;
        std::vector<std::string> log;
    } cases[] = {
        {"a device fails while the default plays", -1, 1, {-9996}, false, -1, 1, true,
         {"Audio output error -9996: Invalid device", "Falling back to the default output"}},
        {"the default fails while a device plays", 0, -1, {-9996}, false, 0, 1, true,
         {"Audio output error -9996: Invalid device"}},
        {"a device fails while another device plays: the default takes over", 0, 1, {-9996}, false, -1, 2, false,
         {"Audio output error -9996: Invalid device", "Falling back to the default output"}},
        {"a device fails while another plays, and so does the default", 0, 1, {-9996, -9996}, false, 0, 2, true,
         {"Audio output error -9996: Invalid device", "Falling back to the default output",
          "Audio output error -9996: Invalid device"}},
        {"the device already playing is kept", 0, 0, {}, true, 0, 0, true, {}},
        {"the default already playing is kept", -1, -1, {}, true, -1, 0, true, {}},
        {"another device opens", -1, 1, {}, true, 1, 1, false, {}},
    };
    // Line Out is added as device 1. That gives the cases a second real device to switch to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutputHarness h;
        h.services.audio.devices.push_back(Device("Line Out", 0, 0, 2));
        ASSERT_TRUE(h.engine->ChooseOutput(c.playing));
        // Five seconds of playing makes the stream active and puts blocks through it before the
        // choice.
        h.Run(5 * kSecond);
        fakes::FakeStreamRecord& old = *h.out();
        ASSERT_TRUE(old.active);
        const size_t streams = h.Streams();
        // Only journal entries made after this point are compared, so the opening of the first
        // stream is left out.
        const size_t journal = h.services.audio.journal.size();
        h.log.clear();

        h.services.audio.openResults = c.opens;
        // Choosing the device or default that already plays opens nothing: `newStreams` is 0 and
        // the result is true.
        EXPECT_EQ(h.engine->ChooseOutput(c.chosen), c.chosenOpened);
        EXPECT_EQ(h.log, c.log);
        EXPECT_EQ(h.Streams() - streams, c.newStreams);
        EXPECT_EQ(h.engine->OutputDevice(), c.after);
        EXPECT_FALSE(h.engine->OutputDown());
        const std::vector<std::string> calls(h.services.audio.journal.begin() + long(journal),
                                             h.services.audio.journal.end());
        const std::string oldStop = std::to_string(old.number) + ":Stop";
        const auto stop = std::find(calls.begin(), calls.end(), oldStop);
        if (c.oldPlaysOn) {
            EXPECT_EQ(stop, calls.end()) << "no Stop nor Close on the stream that plays";
            EXPECT_FALSE(old.destroyed);
            const size_t queued = old.blocksAccepted;
            // One second is 20 steps. At least 15 more accepted blocks show the pump kept queuing
            // to the old stream after the failed choice.
            h.Run(kSecond);
            EXPECT_TRUE(old.active);
            EXPECT_GE(old.blocksAccepted, queued + 15) << "blocks go on being queued to it";
        } else {
            // The stream that took over opened before the old one closed.
            ASSERT_NE(stop, calls.end());
            const std::string opened = std::to_string(h.out()->number) + ":" + h.out()->calls.at(1);
            // The new stream's open call must come before the old stream's Stop in the journal.
            // That way the air never goes without a stream.
            EXPECT_LT(std::find(calls.begin(), calls.end(), opened), stop);
            EXPECT_EQ(old.calls.back(), "Close");
            EXPECT_TRUE(old.destroyed);
        }
    }
}

// Six failures are three rounds of the chosen device plus the default. The first round runs at
// once inside ChooseOutput.
TEST(ChooseOutput, WithNoOutputAtAllTheChosenDeviceThenTheDefaultAreTriedEveryFiveSecondsQuietly) {
    OutputHarness h;
    h.services.audio.openResults = {-9985, -9985, -9985, -9985, -9985, -9985};
    EXPECT_FALSE(h.engine->ChooseOutput(0));
    EXPECT_EQ(h.Streams(), 2u);
    const size_t logged = h.log.size();
    EXPECT_TRUE(h.engine->StatusText().starts_with("No audio output \u00b7 look-ahead ")) << h.engine->StatusText();

    h.Run(4'950'000);
    // At 4.95 s the five-second retry has not come due, so no stream is added.
    EXPECT_EQ(h.Streams(), 2u) << "nothing tried before 5 s";
    // The rounds at about 5 s and 10 s each add two failed streams. At about 15 s the failures are
    // used up and device 0 opens, giving five opens after the first two.
    h.Run(10'100'000);  // two rounds fail, the third opens the chosen device
    EXPECT_EQ(h.OpensSince(2), (std::vector<std::string>{"OpenStream(0,44100,0,0)", "OpenDefaultStream(2,44100)",
                                                         "OpenStream(0,44100,0,0)", "OpenDefaultStream(2,44100)",
                                                         "OpenStream(0,44100,0,0)"}));
    EXPECT_EQ(h.log.size(), logged) << "failed retries log nothing";
    ASSERT_TRUE(h.probe.hasOutput());

    h.Run(5 * kSecond);
    ASSERT_EQ(h.log.size(), logged + 1);
    // The "playing again" line comes only after the reopened stream has played, not when it opens.
    EXPECT_EQ(h.log.back(), "Audio output playing again on Speakers");
    // Seven streams in all: two from the choice, four from failed retries and one that plays.
    EXPECT_EQ(h.Streams(), 7u) << "no more reopening once it plays";
    EXPECT_TRUE(h.engine->StatusText().starts_with("look-ahead ")) << h.engine->StatusText();
}

// A stream can be lost in two ways. It reports an error, or it is inactive and refuses to start
// again. Either way it is closed, logged once and reopened on the five-second schedule.
TEST(OutputLost, AnOutputThatStopsPlayingIsLoggedOnceAndReopenedEveryFiveSecondsUntilItPlays) {
    const struct {
        const char* what;
        std::function<void(fakes::FakeAudioSystem&, fakes::FakeStreamRecord&)> fail, mend;
        std::string message;
    } cases[] = {
        {"the device went away",
         [](auto& system, auto& stream) {
             // A nonzero `lostWith` also stops Run from playing this stream.
             stream.lostWith = -9987;
             // Four failures make the first two retry rounds fail on both the chosen device and
             // the default.
             system.openResults = {-9985, -9985, -9985, -9985};  // two rounds of chosen and default
         },
         [](auto&, auto&) {},
         "Audio output stopped playing (error -9987: Fake error -9987); retrying every 5 seconds"},
        {"it stopped and will not start again",
         [](auto& system, auto& stream) {
             stream.active = false;
             // The lost stream will not restart, and every new stream's Start fails with the same
             // error until the `mend` step.
             stream.startResult = -9999;
             system.startResult = -9999;
         },
         [](auto& system, auto&) { system.startResult = 0; },
         "Audio output stopped playing (error -9999: Fake error -9999); retrying every 5 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutputHarness h;
        ASSERT_TRUE(h.engine->ChooseOutput(0));
        h.Run(5 * kSecond);
        ASSERT_EQ(h.log, std::vector<std::string>{});
        ASSERT_TRUE(h.out()->active);

        c.fail(h.services.audio, *h.out());
        fakes::FakeStreamRecord& lost = *h.out();
        const size_t before = h.Streams();
        // Within 100 ms the loss is noticed, logged with its error code, and the stream is closed.
        h.Run(100'000);
        ASSERT_EQ(h.log, std::vector<std::string>{c.message});
        EXPECT_EQ(lost.calls.back(), "Close");
        EXPECT_TRUE(h.engine->StatusText().starts_with("No audio output \u00b7 look-ahead ")) << h.engine->StatusText();

        // Reopened at once, then every 5 s: three rounds within 10 s.
        h.Run(10 * kSecond);
        c.mend(h.services.audio, *h.out());
        const size_t rounds = h.Streams() - before;
        // Reopening starts at once and then comes every 5 s. Within 10 s that is three rounds,
        // each creating one or two streams.
        EXPECT_GE(rounds, 3u);
        EXPECT_LE(rounds, 6u) << "chosen and default, three times at most";
        // Repeated failed rounds add nothing to the log beyond the first message.
        EXPECT_EQ(h.log.size(), 1u);

        h.Run(10 * kSecond);
        EXPECT_EQ(h.log, (std::vector<std::string>{c.message, "Audio output playing again on Speakers"}));
        EXPECT_TRUE(h.out()->active);
        EXPECT_GT(h.out()->blocksAccepted, 100u) << "the air goes on";
        EXPECT_TRUE(h.engine->StatusText().starts_with("look-ahead ")) << h.engine->StatusText();
    }
}

// An inactive stream that starts again when asked is restarted in place. No new stream is opened
// and nothing is logged.
TEST(OutputLost, AStreamThatStoppedByItselfAndStartsAgainIsNotAFault) {
    OutputHarness h;
    ASSERT_TRUE(h.engine->ChooseOutput(-1));
    h.Run(5 * kSecond);
    h.out()->active = false;
    // Within the 20 ms the clock advances, the stream is made active again.
    h.services.fakeClock.Advance(20'000);
    EXPECT_TRUE(h.out()->active);
    EXPECT_EQ(h.Streams(), 1u);
    EXPECT_TRUE(h.log.empty());
}
