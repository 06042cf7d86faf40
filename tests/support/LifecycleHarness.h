#pragma once

// An engine started against a fake network and a fake output that plays in
// real time on the simulated clock, with senders and tone-cue content.

#include <algorithm>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "engine/MP3Decoder.h"
#include "fakes/FakeMpg123.h"
#include "support/EngineProbe.h"

namespace testing_support {

using fakes::FloatBytes;


// An engine whose decoder passes raw float bytes through, started on the
// default output against a fake network.
struct LifecycleHarness : EngineHarness {
    fakes::FakeMpg123 mpg123{services.loader, engine::MP3Decoder::LibraryFileName()};

    void StartAndConnect(const std::string& url = "http://radio.test:8000/listen") {
        engine->Start(url, -1);
        Answer();
    }
    // The network side of the newest socket: connected, then a 200 header.
    void Answer(const std::string& header = "HTTP/1.0 200 OK\r\n\r\n") {
        services.lastSocket()->RaiseConnected();
        services.lastSocket()->Deliver(header);
    }
    void SendAudio(const std::vector<float>& samples) { services.lastSocket()->Deliver(FloatBytes(samples)); }
    // The output goes away for good. With no output nothing holds the reading
    // back, so a delivery is decoded whole, however long it lasts.
    void LoseOutput() {
        services.audio.openResults.assign(1000, -9985);
        out()->lostWith = -9999;
        services.fakeClock.Advance(20'000);
        ASSERT_FALSE(probe.hasOutput());
    }
    int64_t now() const { return services.fakeClock.now(); }
    size_t connections() const { return services.sockets.size(); }
    size_t Count(const std::string& message) const { return size_t(std::count(log.begin(), log.end(), message)); }
    // Like Count, with the repeats that summary lines stand for.
    int64_t CountWithRepeats(const std::string& message) const { return engine::CountWithRepeats(log, message); }

    // The output plays one 50 ms block per 50 ms of the clock, as a sound
    // card does; `starved` counts the times it found nothing to play after
    // having played (a gap on the air).
    std::unique_ptr<fakes::FakeTimer> player;
    int starved = 0;
    bool playedLast = false;
    bool paused = false;  // set by the test: the device takes nothing
    void PlayInRealTime() {
        player = services.fakeClock.NewTimer();
        player->SetPeriodMs(50);
        player->SetAction([this] {
            if (paused) return;
            const bool played = out() && out()->Play(1) == 1;
            if (playedLast && !played) ++starved;
            playedLast = played;
        });
        player->SetRunning(true);
    }

    // A sender on the newest connection, every 20 ms of the clock. Like a
    // TCP peer, it gets at most `socketBuffer` bytes ahead of what the
    // engine has read; `samplesPerTick` says how much it would send.
    std::unique_ptr<fakes::FakeTimer> sender;
    int64_t offered = 0;  // samples handed to the socket so far
    static constexpr size_t kSocketBuffer = 256 * 1024;
    void SendWith(std::function<int64_t(int64_t tick)> samplesPerTick,
                  std::function<float(int64_t position)> content = testing_support::StreamSample) {
        sender = services.fakeClock.NewTimer();
        sender->SetPeriodMs(20);
        sender->SetAction([this, samplesPerTick, content, tick = int64_t(0)]() mutable {
            fakes::FakeSocketRecord* s = services.lastSocket();
            s->DeliverWaiting();
            int64_t want = samplesPerTick(tick++);
            while (want > 0 && s->open && s->pending.size() < kSocketBuffer) {
                const int64_t n = std::min<int64_t>(want, 44'100);
                std::vector<float> piece(static_cast<size_t>(n));
                for (int64_t i = 0; i < n; ++i) piece[size_t(i)] = content(offered + i);
                offered += n;
                want -= n;
                s->Deliver(FloatBytes(piece));
            }
        });
        sender->SetRunning(true);
    }
};

// One second of zeros, a 50 Hz tone of ten 50 ms blocks, then zeros: a cue
// the detector reports at the first tone sample, 44,100 samples in.
inline std::vector<float> FramedCue() {
    std::vector<float> s(size_t(44'100 + 22'050 + 44'100), 0.0f);
    for (int64_t i = 0; i < 22'050; ++i) s[size_t(44'100 + i)] = float(0.5 * std::sin(2 * M_PI * 50.0 * double(i) / 44'100.0));
    return s;
}

// Program audio small enough that its position can be read back from it, and
// tone cues framed by silence at the given positions.
inline float ProgramSample(int64_t p) { return float(p + 1) / 1073741824.0f; }
inline int64_t ProgramPosition(float v) { return int64_t(std::lround(double(v) * 1073741824.0)) - 1; }
struct WithCues {
    std::vector<int64_t> cues;
    float operator()(int64_t p) const {
        for (int64_t c : cues) {
            if (p < c - 44'100 || p >= c + 22'050 + 44'100) continue;
            return p >= c && p < c + 22'050 ? float(0.5 * std::sin(2 * M_PI * 50.0 * double(p - c) / 44'100.0)) : 0.0f;
        }
        return ProgramSample(p);
    }
};
}  // namespace testing_support
