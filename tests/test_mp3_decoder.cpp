// The MP3 decoder: its exact use of libmpg123 against a scripted stand-in for
// the library, then real decoding of MP3 files that lame makes from known
// signals, through the system's own library loader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine/MP3Decoder.h"
#include "fakes/FakeLibraries.h"
#include "platform/SystemLibraryLoader.h"
#include "support/Mp3Encoder.h"

using engine::MP3Decoder;
using engine::UnsupportedOperation;
using Handle = MP3Decoder::Handle;

namespace {

// A stand-in for libmpg123 that records every call and plays back scripted
// results of mpg123_read. The library's functions are plain C functions, so
// the stand-in's state is one global, reset by every test.
struct ScriptedRead {
    int result;
    std::vector<float> samples;  // what the call writes into the buffer
};

struct FakeMpg123 {
    std::vector<std::string> calls;
    std::string fed;
    int newError = 0;
    bool newFails = false;
    int openFeedResult = 0;
    std::deque<ScriptedRead> reads;
    int afterScript = -10;  // what every read past the script returns, writing nothing
    char handleObject = 0;
    bool wrongHandle = false;  // set when a call names a handle the fake never gave out

    Handle* handle() { return reinterpret_cast<Handle*>(&handleObject); }
    void check(Handle* mh) { wrongHandle |= mh != handle(); }
};
FakeMpg123* gFake = nullptr;

int FakeInit() {
    gFake->calls.push_back("init");
    return 0;
}
Handle* FakeNew(const char* decoder, int* error) {
    gFake->calls.push_back(std::string("new(") + (decoder ? decoder : "null") + ")");
    if (gFake->newFails) {
        *error = gFake->newError;
        return nullptr;
    }
    return gFake->handle();
}
int FakeParam(Handle* mh, int type, long value, double fvalue) {
    gFake->check(mh);
    gFake->calls.push_back("param(" + std::to_string(type) + ", " + std::to_string(value) + ", " +
                           std::to_string(fvalue) + ")");
    return 0;
}
int FakeFormatNone(Handle* mh) {
    gFake->check(mh);
    gFake->calls.push_back("format_none");
    return 0;
}
int FakeFormat(Handle* mh, long rate, int channels, int encodings) {
    gFake->check(mh);
    gFake->calls.push_back("format(" + std::to_string(rate) + ", " + std::to_string(channels) + ", " +
                           std::to_string(encodings) + ")");
    return 0;
}
int FakeOpenFeed(Handle* mh) {
    gFake->check(mh);
    gFake->calls.push_back("open_feed");
    return gFake->openFeedResult;
}
int FakeFeed(Handle* mh, const unsigned char* in, size_t size) {
    gFake->check(mh);
    gFake->calls.push_back("feed(" + std::to_string(size) + ")");
    gFake->fed.append(reinterpret_cast<const char*>(in), size);
    return 0;
}
int FakeRead(Handle* mh, void* out, size_t outSize, size_t* done) {
    gFake->check(mh);
    gFake->calls.push_back("read(" + std::to_string(outSize) + ")");
    if (gFake->reads.empty()) {
        *done = 0;
        return gFake->afterScript;
    }
    ScriptedRead next = gFake->reads.front();
    gFake->reads.pop_front();
    *done = next.samples.size() * sizeof(float);
    if (*done > 0) std::memcpy(out, next.samples.data(), *done);
    return next.result;
}
void FakeDelete(Handle* mh) {
    gFake->check(mh);
    gFake->calls.push_back("delete");
}

// This platform's file, as the messages name it.
#ifdef _WIN32
const std::string kLibrary = "libmpg123-0.dll";
#else
const std::string kLibrary = "libmpg123.so.0";
#endif
const std::string kNotLoaded = "libmpg123 could not be loaded (" + kLibrary + ")";

class DecoderCalls : public ::testing::Test {
protected:
    void SetUp() override {
        gFake = &fake;
        auto& symbols = loader.libraries[MP3Decoder::LibraryFileName()].symbols;
        symbols["mpg123_init"] = reinterpret_cast<void*>(&FakeInit);
        symbols["mpg123_new"] = reinterpret_cast<void*>(&FakeNew);
        symbols["mpg123_param"] = reinterpret_cast<void*>(&FakeParam);
        symbols["mpg123_format_none"] = reinterpret_cast<void*>(&FakeFormatNone);
        symbols["mpg123_format"] = reinterpret_cast<void*>(&FakeFormat);
        symbols["mpg123_open_feed"] = reinterpret_cast<void*>(&FakeOpenFeed);
        symbols["mpg123_feed"] = reinterpret_cast<void*>(&FakeFeed);
        symbols["mpg123_read"] = reinterpret_cast<void*>(&FakeRead);
        symbols["mpg123_delete"] = reinterpret_cast<void*>(&FakeDelete);
    }
    void TearDown() override {
        EXPECT_FALSE(fake.wrongHandle);
        gFake = nullptr;
    }
    std::string ConstructionError(int64_t rate = 44100) {
        try {
            MP3Decoder decoder(loader, rate);
        } catch (const UnsupportedOperation& e) {
            return e.what();
        }
        return "(constructed)";
    }

    FakeMpg123 fake;
    fakes::FakeLibraryLoader loader;
};

}  // namespace

TEST(MP3DecoderFile, NamedForThePlatform) { EXPECT_EQ(MP3Decoder::LibraryFileName(), kLibrary); }

TEST_F(DecoderCalls, ConstructionSetsUpMonoFloatAtTheRateThenDeleteOnDestruction) {
    {
        MP3Decoder decoder(loader, 22050);
        EXPECT_EQ(decoder.LastError, 0);
    }
    std::vector<std::string> expected = {"init",
                                         "new(null)",
                                         "param(2, 36, 0.000000)",
                                         "param(3, 22050, 0.000000)",
                                         "format_none",
                                         "format(22050, 1, 512)",
                                         "open_feed",
                                         "delete"};
    EXPECT_EQ(fake.calls, expected);
    EXPECT_EQ(loader.requested, std::vector<std::string>{kLibrary});
}

TEST_F(DecoderCalls, ConstructionFailuresCarryTheirMessages) {
    fake.newFails = true;
    fake.newError = 11;
    EXPECT_EQ(ConstructionError(), "mpg123_new failed (11)");
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"init", "new(null)"}));  // no handle, nothing to delete

    fake = {};
    fake.openFeedResult = -1;
    EXPECT_EQ(ConstructionError(), "mpg123_open_feed failed");
    ASSERT_FALSE(fake.calls.empty());
    EXPECT_EQ(fake.calls.back(), "delete");  // the handle made before the failure is not lost
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "delete"), 1);
}

TEST_F(DecoderCalls, AMissingLibraryOrMissingNewIsReportedBeforeAnyCall) {
    fakes::FakeLibraryLoader empty;
    EXPECT_FALSE(MP3Decoder::IsAvailable(empty));
    try {
        MP3Decoder decoder(empty, 44100);
        FAIL() << "constructed without a library";
    } catch (const UnsupportedOperation& e) {
        EXPECT_EQ(e.what(), kNotLoaded);
    }

    EXPECT_TRUE(MP3Decoder::IsAvailable(loader));
    loader.libraries[kLibrary].symbols.erase("mpg123_new");
    EXPECT_FALSE(MP3Decoder::IsAvailable(loader));
    EXPECT_EQ(ConstructionError(), kNotLoaded);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(DecoderCalls, AnyOtherMissingFunctionIsNamedAtConstructionBeforeAnyCall) {
    const auto all = loader.libraries[kLibrary].symbols;
    for (const char* name : {"mpg123_init", "mpg123_param", "mpg123_format_none", "mpg123_format",
                             "mpg123_open_feed", "mpg123_feed", "mpg123_read", "mpg123_delete"}) {
        loader.libraries[kLibrary].symbols = all;
        loader.libraries[kLibrary].symbols.erase(name);
        fake.calls.clear();
        EXPECT_EQ(ConstructionError(), std::string(name) + " could not be found in libmpg123 (" + kLibrary + ")");
        EXPECT_TRUE(fake.calls.empty()) << name;
    }
}

TEST_F(DecoderCalls, FeedPassesTheBytesAndEmptyDataMakesNoCall) {
    MP3Decoder decoder(loader, 44100);
    fake.calls.clear();
    decoder.Feed({});
    decoder.Feed(std::string_view("", 0));
    EXPECT_TRUE(fake.calls.empty());

    const std::string data("\xFF\xFB\x90\x00\x01", 5);
    decoder.Feed(data);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"feed(5)"});
    EXPECT_EQ(fake.fed, data);
}

TEST_F(DecoderCalls, ReadDrainsUntilTheLibraryNeedsMoreOrIsDone) {
    MP3Decoder decoder(loader, 44100);
    for (int stop : {-10, -12}) {
        fake.calls.clear();
        fake.reads = {{0, {0.25f, -0.5f}}, {-11, {}}, {0, {}}, {-11, {1.0f}}, {stop, {0.125f}}};
        EXPECT_EQ(decoder.Read(), (std::vector<float>{0.25f, -0.5f, 1.0f, 0.125f})) << stop;
        EXPECT_EQ(fake.calls, std::vector<std::string>(5, "read(65536)"));
        EXPECT_EQ(decoder.LastError, 0);
    }
    fake.reads = {{-10, {}}};
    EXPECT_TRUE(decoder.Read().empty());
}

// The engine decodes straight into its ring, piece by piece.
TEST_F(DecoderCalls, ReadIntoFillsTheGivenSpaceAndAsksNoMoreOnceTheLibraryNeedsBytes) {
    MP3Decoder decoder(loader, 44100);
    decoder.Feed("x");
    fake.calls.clear();
    fake.reads = {{-11, {}}, {0, {0.25f, -0.5f}}, {-10, {1.0f}}};
    std::vector<float> room(8, 0.0f);
    ASSERT_EQ(decoder.ReadInto(room), 2u);
    EXPECT_EQ(room[0], 0.25f);
    EXPECT_EQ(room[1], -0.5f);
    ASSERT_EQ(decoder.ReadInto(std::span<float>(room).subspan(2, 1)), 1u);
    EXPECT_EQ(room[2], 1.0f);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"read(32)", "read(32)", "read(4)"}));
    EXPECT_EQ(decoder.ReadInto(room), 0u);  // nothing more can come before the next Feed
    EXPECT_EQ(fake.calls.size(), 3u);
    decoder.Feed("x");
    EXPECT_EQ(decoder.ReadInto(room), 0u);
    EXPECT_EQ(fake.calls.back(), "read(32)");
    EXPECT_EQ(decoder.LastError, 0);
}

TEST_F(DecoderCalls, AnErrorIsSteppedOverAndStaysUntilTheNextError) {
    MP3Decoder decoder(loader, 44100);
    fake.reads = {{0, {0.5f}}, {-1, {0.75f}}, {-1, {}}, {0, {9.0f}}};
    EXPECT_EQ(decoder.Read(), (std::vector<float>{0.5f, 0.75f, 9.0f}));  // decoding goes on past the errors
    EXPECT_EQ(decoder.LastError, -1);

    fake.reads = {{-12, {}}};
    EXPECT_TRUE(decoder.Read().empty());
    EXPECT_EQ(decoder.LastError, -1);

    fake.reads = {{7, {}}};
    EXPECT_TRUE(decoder.Read().empty());
    EXPECT_EQ(decoder.LastError, 7);
}

// A library that fails the same way forever must not keep Read spinning, yet
// junk costs libmpg123 one failing call per kilobyte it drops, so the tries
// must cover the bytes fed.
TEST_F(DecoderCalls, ALibraryStuckOnAnErrorEndsReadAfterTriesBoundedByTheBytesFed) {
    MP3Decoder decoder(loader, 44100);
    fake.afterScript = -1;
    const auto readsOfOneRead = [&] {
        fake.calls.clear();
        EXPECT_TRUE(decoder.Read().empty());
        return std::count(fake.calls.begin(), fake.calls.end(), "read(65536)");
    };
    const auto before = readsOfOneRead();
    EXPECT_GE(before, 1);
    EXPECT_LE(before, 100);
    EXPECT_LE(readsOfOneRead(), 1);  // nothing fed since: no more tries

    decoder.Feed(std::string(100'000, 'x'));
    const auto afterJunk = readsOfOneRead();
    EXPECT_GE(afterJunk, 100);
    EXPECT_LE(afterJunk, 1000);
    EXPECT_EQ(decoder.LastError, -1);
}

// --- the real library ---------------------------------------------------------

TEST(SystemLibraryLoader, LoadsLibrariesAndFindsTheirFunctions) {
    platform::SystemLibraryLoader loader;
    auto library = loader.Open(kLibrary);
    ASSERT_NE(library, nullptr);
    EXPECT_NE(library->Symbol("mpg123_read"), nullptr);
    EXPECT_EQ(library->Symbol("no_such_function_here"), nullptr);
    EXPECT_EQ(loader.Open("libno-such-library-here.so.0"), nullptr);
    EXPECT_EQ(loader.Open(""), nullptr);
    EXPECT_TRUE(MP3Decoder::IsAvailable(loader));
}

namespace {

struct Measured {
    size_t length;
    double rms;
    int crossings;  // sign changes in the middle 80 %, away from the edges
};

Measured Measure(const std::vector<float>& s) {
    Measured m{s.size(), 0.0, 0};
    for (float v : s) m.rms += double{v} * v;
    m.rms = s.empty() ? 0.0 : std::sqrt(m.rms / s.size());
    for (size_t i = s.size() / 10 + 1; i < s.size() * 9 / 10; ++i) m.crossings += (s[i - 1] < 0) != (s[i] < 0);
    return m;
}

std::vector<float> DecodeWhole(const support::ByteVector& mp3, int64_t rate = 44100) {
    platform::SystemLibraryLoader loader;
    MP3Decoder decoder(loader, rate);
    decoder.Feed(std::string_view(reinterpret_cast<const char*>(mp3.data()), mp3.size()));
    auto samples = decoder.Read();
    EXPECT_EQ(decoder.LastError, 0);
    return samples;
}

}  // namespace

// Tolerances. Length: an MP3 holds whole frames of 1,152 samples behind the
// encoder's delay; libmpg123 trims delay and padding by lame's tag and comes out
// exact, but within two frames is what the format itself promises. Level: MP3
// quantisation costs a pure tone a fraction of a decibel (about 0.45 dB at 128
// kbit/s here); within 1 dB. Pitch: a 440 Hz tone crosses zero 880 times a
// second; counted over the middle 0.8 s, within 4 crossings, which any rate
// error over 0.5 % would break.
TEST(MP3DecoderReal, DecodesKnownSignalsToMonoAtTheTargetRate) {
    struct Case {
        const char* name;
        uint32_t sourceRate;
        std::vector<double> amplitudes;  // per channel, each a 440 Hz sine
        const char* lameOptions;
        double expectedAmplitude;        // of the mono mix
    } cases[] = {
        {"44.1 kHz stereo", 44100, {0.5, 0.5}, "-b 128", 0.5},
        {"48 kHz stereo, right silent", 48000, {0.5, 0.0}, "-b 128 -m s", 0.25},
        {"44.1 kHz mono", 44100, {0.5}, "-b 96 -m m", 0.5},
        {"22.05 kHz mono", 22050, {0.5}, "-b 64 -m m", 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> freqs(c.amplitudes.size(), 440.0);
        auto mp3 = support::EncodeMP3(support::Sines(c.sourceRate, 1.0, freqs, c.amplitudes),
                                      static_cast<uint16_t>(c.amplitudes.size()), c.sourceRate, c.lameOptions);
        Measured m = Measure(DecodeWhole(mp3));
        EXPECT_NEAR(static_cast<double>(m.length), 44100.0, 2 * 1152.0);
        const double expectedRms = c.expectedAmplitude / std::sqrt(2.0);
        EXPECT_NEAR(20 * std::log10(m.rms / expectedRms), 0.0, 1.0) << m.rms;
        EXPECT_NEAR(m.crossings, 2 * 440 * 0.8, 4);
    }
}

TEST(MP3DecoderReal, OtherTargetRatesAreHonoured) {
    auto mp3 = support::EncodeMP3(support::Sines(44100, 1.0, {440.0}, {0.5}), 1, 44100, "-b 96 -m m");
    for (int64_t rate : {48000, 22050}) {
        Measured m = Measure(DecodeWhole(mp3, rate));
        EXPECT_NEAR(static_cast<double>(m.length), static_cast<double>(rate), 2 * 1152.0) << rate;
        EXPECT_NEAR(m.crossings, 2 * 440 * 0.8, 4) << rate;
    }
}

TEST(MP3DecoderReal, NothingComesOutBeforeAFrameIsCompleteAndAllOfItAfter) {
    auto mp3 = support::EncodeMP3(support::Sines(44100, 0.5, {440.0}, {0.5}), 1, 44100, "-b 128 -m m");
    const std::string_view bytes(reinterpret_cast<const char*>(mp3.data()), mp3.size());
    platform::SystemLibraryLoader loader;
    MP3Decoder decoder(loader, 44100);
    EXPECT_TRUE(decoder.Read().empty());
    decoder.Feed(bytes.substr(0, 100));  // a frame at 128 kbit/s is 417 bytes
    EXPECT_TRUE(decoder.Read().empty());
    EXPECT_EQ(decoder.LastError, 0);

    size_t total = 0;
    for (size_t at = 100; at < bytes.size(); at += 300) {
        decoder.Feed(bytes.substr(at, 300));
        total += decoder.Read().size();
    }
    EXPECT_EQ(decoder.LastError, 0);
    EXPECT_EQ(total, DecodeWhole(mp3).size());  // pieces or whole, the same audio
    EXPECT_NEAR(static_cast<double>(total), 22050.0, 2 * 1152.0);
}

TEST(MP3DecoderReal, GarbageDecodesToNothing) {
    platform::SystemLibraryLoader loader;
    MP3Decoder decoder(loader, 44100);
    std::string garbage;
    while (garbage.size() < 100000) garbage += "This is no MP3 at all, just text. ";
    decoder.Feed(garbage);
    EXPECT_TRUE(decoder.Read().empty());
    decoder.Feed(std::string(5000, '\0'));
    EXPECT_TRUE(decoder.Read().empty());
}

TEST(MP3DecoderReal, DecodersLiveSideBySide) {
    auto mp3 = support::EncodeMP3(support::Sines(44100, 0.5, {440.0}, {0.5}), 1, 44100, "-b 128 -m m");
    const std::string_view bytes(reinterpret_cast<const char*>(mp3.data()), mp3.size());
    platform::SystemLibraryLoader loader;
    MP3Decoder first(loader, 44100);
    MP3Decoder second(loader, 44100);
    first.Feed(bytes.substr(0, bytes.size() / 2));
    second.Feed(bytes);
    auto a = first.Read();
    auto b = second.Read();
    first.Feed(bytes.substr(bytes.size() / 2));
    auto rest = first.Read();
    a.insert(a.end(), rest.begin(), rest.end());
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.empty());
}

// Junk in the middle of a stream (a proxy's error page, say), fed in
// network-sized chunks: decoding picks up again right after it, and from then
// on the stream decodes exactly as it would have without the junk.
TEST(MP3DecoderReal, JunkInTheMiddleCostsAMomentNotMinutes) {
    const auto mp3 = support::EncodeMP3(support::Sines(44100, 12.0, {440.0, 440.0}, {0.5, 0.5}), 2, 44100,
                                        "-b 128 --cbr");
    const std::string clean(reinterpret_cast<const char*>(mp3.data()), mp3.size());
    std::string junk;
    while (junk.size() < 100'000) junk += "<html><body>503 Service Temporarily Unavailable</body></html>\r\n";
    junk.resize(100'000);
    const size_t junkAt = 6 * 16'000 + 123;  // in the middle of a frame
    const std::string stream = clean.substr(0, junkAt) + junk + clean.substr(junkAt);
    const size_t junkEnd = junkAt + junk.size();

    // How much a clean decode has put out once the first k bytes were fed (at
    // most a frame short, as it is fed frame by frame).
    platform::SystemLibraryLoader loader;
    std::vector<std::pair<size_t, size_t>> cleanOut;  // bytes fed, samples out
    std::vector<float> whole;
    {
        MP3Decoder decoder(loader, 44100);
        for (size_t at = 0; at < clean.size(); at += 417) {
            decoder.Feed(std::string_view(clean).substr(at, 417));
            const auto more = decoder.Read();
            whole.insert(whole.end(), more.begin(), more.end());
            cleanOut.emplace_back(std::min(at + 417, clean.size()), whole.size());
        }
    }
    const auto cleanOutAt = [&](size_t fed) {
        size_t out = 0;
        for (const auto& [bytes, samples] : cleanOut)
            if (bytes <= fed) out = samples;
        return out;
    };

    for (size_t chunk : {1448, 4096, 16384}) {
        SCOPED_TRACE(chunk);
        MP3Decoder decoder(loader, 44100);
        std::vector<float> out;
        int64_t worstLag = 0;  // samples behind the clean decode, once past the junk
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t end = std::min(stream.size(), at + chunk);
            decoder.Feed(std::string_view(stream).substr(at, end - at));
            const auto more = decoder.Read();
            out.insert(out.end(), more.begin(), more.end());
            if (end > junkEnd) worstLag = std::max(worstLag, int64_t(cleanOutAt(end - junk.size())) - int64_t(out.size()));
        }
        EXPECT_NE(decoder.LastError, 0);  // the junk was noticed
        EXPECT_LT(worstLag, 44100 / 4) << "seconds behind: " << double(worstLag) / 44100;
        // Five seconds after the junk, the stream is as it would have been.
        ASSERT_GE(out.size(), size_t(5 * 44100));
        EXPECT_TRUE(std::equal(out.end() - 5 * 44100, out.end(), whole.end() - 5 * 44100));
    }
}
