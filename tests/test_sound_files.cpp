// Station ID sound files: WAV, AIFF/AIFC and MP3 turned into mono samples at
// the target rate, every error text, and files built to break the reader.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <string_view>
#include <vector>

#include "engine/MP3Decoder.h"
#include "engine/SoundFiles.h"
#include "fakes/FakeLibraries.h"
#include "platform/SystemLibraryLoader.h"
#include "support/Mp3Encoder.h"
#include "support/SoundFileBuilder.h"

namespace sf = engine::SoundFiles;
using namespace std::string_view_literals;
using support::AiffCommon;
using support::AiffSound;
using support::ByteVector;
using support::ChunkFile;
using support::Samples;
using support::WavFormat;

namespace {

struct Result {
    std::optional<std::vector<float>> samples;
    std::string error;
};

// Loads bytes the way a file of that name would load; no MP3 library unless given.
Result Load(const ByteVector& bytes, const std::string& name = "id.wav", int64_t rate = 44100,
            platform::LibraryLoader* libraries = nullptr) {
    // With no loader passed, this empty fake is used, so an MP3 that reaches the decoder fails
    // because its library cannot be loaded; WAV and AIFF never touch it.
    fakes::FakeLibraryLoader none;
    Result r;
    // Starts as a sentinel so a test can tell whether the loader wrote the error text;
    // ExpectSamples demands it be emptied on success, so a loader that left it alone would fail
    // there.
    r.error = "(untouched)";
    r.samples = sf::LoadSoundBytes(bytes, name, rate, r.error, libraries ? *libraries : none);
    return r;
}

// Appends each part in order into one buffer; an empty list gives an empty vector.
ByteVector Concat(std::initializer_list<ByteVector> parts) {
    ByteVector out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

ByteVector Text(std::string_view s) { return ByteVector(s.begin(), s.end()); }

// Four bytes of v in little-endian order, used to hand-write a chunk length after a chunk code, as
// RIFF chunk headers carry it.
ByteVector Le32(uint32_t v) {
    ByteVector out;
    support::PutUnsigned(out, v, 4, true);
    return out;
}

// The first ASSERT returns from this helper before the optional is dereferenced, and the size
// ASSERT keeps the loop inside both vectors; EXPECT_FLOAT_EQ allows a few units in the last place,
// so values such as 127/128 match without exact float equality.
void ExpectSamples(const Result& r, const std::vector<float>& expected, const std::string& what) {
    ASSERT_TRUE(r.samples.has_value()) << what << ": " << r.error;
    EXPECT_EQ(r.error, "") << what;
    ASSERT_EQ(r.samples->size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ((*r.samples)[i], expected[i]) << what << " #" << i;
}

// A refusal must give no samples and exactly this error text; the sentinel "(untouched)" would
// show up here if the loader returned nothing without writing a reason.
void ExpectError(const Result& r, const std::string& error, const std::string& what) {
    EXPECT_FALSE(r.samples.has_value()) << what;
    EXPECT_EQ(r.error, error) << what;
}

}  // namespace

TEST(SoundFilesWav, SampleFormatsDecodeToMono) {
    // Writes literal sample bytes, for cases whose exact bit patterns matter more than the values
    // Samples would produce.
    const auto raw = [](std::initializer_list<uint8_t> b) { return ByteVector(b); };
    // Each case pairs a WAV with the mono floats it must give: integers are divided by 2^(bits-1),
    // 8-bit bytes first lose their offset of 128 (0xC0 is 192, minus 128 is 64, over 128 is 0.5),
    // and channels are averaged per frame, so the stereo frame (1.0, 1.0) gives 32767/32768
    // because Samples writes 1.0 as 32767.
    struct Case {
        const char* what;
        ByteVector file;
        std::vector<float> expected;
    } cases[] = {
        {"8-bit unsigned", support::Wav(1, 1, 44100, 8, raw({0x80, 0x00, 0xFF, 0xC0})),
         {0.0f, -1.0f, 127 / 128.0f, 0.5f}},
        {"16-bit stereo mixed", support::Wav(1, 2, 44100, 16, Samples({0.5, -0.5, 1.0, 1.0, -1.0, 0.0}, 16, true)),
         {0.0f, 32767 / 32768.0f, -0.5f}},
        {"24-bit", support::Wav(1, 1, 44100, 24, raw({0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40})),
         {-1.0f, 8388607 / 8388608.0f, 0.5f}},
        {"32-bit integer", support::Wav(1, 1, 44100, 32, raw({0, 0, 0, 0x40, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF})),
         {0.5f, -1.0f, -1 / 2147483648.0f}},
        {"32-bit float, not clipped", support::Wav(3, 1, 44100, 32, Samples({1.5, -0.25}, 32, true, true)),
         {1.5f, -0.25f}},
        {"float tag with 16 bits reads integers", support::Wav(3, 1, 44100, 16, Samples({0.25}, 16, true)),
         {0.25f}},
        {"incomplete last frame dropped", support::Wav(1, 2, 44100, 16, Samples({0.5, 0.5, 0.25}, 16, true)),
         {0.5f}},
        {"extensible, integer sub-format",
         ChunkFile::Riff()
             .Chunk("fmt ", WavFormat(0xFFFE, 1, 44100, 16, 1))
             .Chunk("data", Samples({0.75}, 16, true))
             .Bytes(),
         {0.75f}},
        {"extensible, float sub-format",
         ChunkFile::Riff()
             .Chunk("fmt ", WavFormat(0xFFFE, 1, 44100, 32, 3))
             .Chunk("data", Samples({1.25}, 32, true, true))
             .Bytes(),
         {1.25f}},
        {"extensible, sub-format at the 26-byte minimum",
         ChunkFile::Riff()
             .Chunk("fmt ", WavFormat(0xFFFE, 1, 44100, 32, 3, 26))
             .Chunk("data", Samples({1.25}, 32, true, true))
             .Bytes(),
         {1.25f}},
        {"codes in any letter case",
         ChunkFile::Riff("wAvE").Chunk("FMT ", WavFormat(1, 1, 44100, 16)).Chunk("DaTa", Samples({0.5}, 16, true))
             .Bytes(),
         {0.5f}},
        {"odd chunks keep their pad byte",
         ChunkFile::Riff()
             .Chunk("LIST", Text("abc"))
             .Chunk("fmt ", WavFormat(1, 1, 44100, 8))
             .Chunk("data", raw({0x80, 0xC0, 0x40}))
             .Chunk("junk", Text("x"))
             .Bytes(),
         {0.0f, 0.5f, -0.5f}},
        {"the second data chunk wins",
         ChunkFile::Riff()
             .Chunk("data", Samples({0.5, 0.5}, 16, true))
             .Chunk("fmt ", WavFormat(1, 1, 44100, 16))
             .Chunk("data", Samples({-0.25}, 16, true))
             .Bytes(),
         {-0.25f}},
        {"a data length of 2^32-1 (unknown when written) runs to the end",
         ChunkFile::Riff()
             .Chunk("fmt ", WavFormat(1, 1, 44100, 16))
             .Chunk("data", Samples({0.5}, 16, true), 0xFFFFFFFF)
             .Bytes(),
         {0.5f}},
    };
    // Every file is loaded as id.wav at 44,100 Hz, the rate each case declares, so no resampling
    // happens and the expected values test decoding alone.
    for (const auto& c : cases) ExpectSamples(Load(c.file), c.expected, c.what);
}

TEST(SoundFilesAiff, ByteOrderFloatAndSignednessFollowTheForm) {
    // be16 writes big-endian 16-bit samples as AIFF stores them, le16 little-endian ones for the
    // sowt cases.
    const auto be16 = [](std::vector<double> v) { return Samples(v, 16, false); };
    const auto le16 = [](std::vector<double> v) { return Samples(v, 16, true); };
    // Frames are averaged as in WAV: the stereo case gives (0.5 + 0.25) / 2 = 0.375 and (-1.0 +
    // 0.0) / 2 = -0.5; 8-bit AIFF bytes are signed, so 0x80 is -1 and 0x40 is 0.5, with no offset
    // of 128.
    struct Case {
        const char* what;
        ByteVector file;
        // In "the last COMM wins" the first COMM says two channels and would average the two
        // samples into 0.375; the second says one channel of two frames, so both come out apart.
        // In "flags once set stay set" the sowt from the first COMM outlives the later NONE, so
        // the little-endian data still reads as 0.25.
        std::vector<float> expected;
    } cases[] = {
        {"AIFF 16-bit stereo", support::Aiff(2, 16, 44100, be16({0.5, 0.25, -1.0, 0.0})), {0.375f, -0.5f}},
        {"AIFF 8-bit is signed", support::Aiff(1, 8, 44100, ByteVector{0x80, 0x40, 0x00}), {-1.0f, 0.5f, 0.0f}},
        {"AIFF 24-bit", support::Aiff(1, 24, 44100, ByteVector{0x80, 0x00, 0x00, 0x7F, 0xFF, 0xFF}),
         {-1.0f, 8388607 / 8388608.0f}},
        {"AIFF 32-bit integer", support::Aiff(1, 32, 44100, ByteVector{0xC0, 0, 0, 0}), {-0.5f}},
        {"AIFC sowt is little-endian", support::Aiff(1, 16, 44100, le16({0.5, -0.25}), "AIFC", "sowt"),
         {0.5f, -0.25f}},
        {"AIFC sowt 8-bit is signed", support::Aiff(1, 8, 44100, ByteVector{0x80, 0x40, 0x00}, "AIFC", "sowt"),
         {-1.0f, 0.5f, 0.0f}},
        {"AIFC twos is big-endian integers", support::Aiff(1, 16, 44100, be16({-0.5}), "AIFC", "twos"), {-0.5f}},
        {"AIFC fl32", support::Aiff(1, 32, 44100, Samples({1.5, -0.5}, 32, false, true), "AIFC", "fl32"),
         {1.5f, -0.5f}},
        {"AIFC FL32 in capitals", support::Aiff(1, 32, 44100, Samples({0.75}, 32, false, true), "AIFC", "FL32"),
         {0.75f}},
        {"AIFC NONE is big-endian integers", support::Aiff(1, 16, 44100, be16({0.5}), "AIFC", "NONE"), {0.5f}},
        {"compression type is not read in an AIFF form",
         support::Aiff(1, 16, 44100, ByteVector{0x40, 0x00}, "AIFF", "sowt"), {0.5f}},
        {"codes in any letter case", support::Aiff(1, 16, 44100, be16({0.5}), "aiff"), {0.5f}},
        {"SSND offset skips bytes",
         ChunkFile::Form()
             .Chunk("COMM", AiffCommon(1, 1, 16, 44100))
             .Chunk("SSND", AiffSound(be16({-0.5}), 5))
             .Bytes(),
         {-0.5f}},
        {"the last COMM wins",
         ChunkFile::Form()
             .Chunk("COMM", AiffCommon(2, 1, 16, 44100))
             .Chunk("SSND", AiffSound(be16({0.5, 0.25})))
             .Chunk("COMM", AiffCommon(1, 2, 16, 44100))
             .Bytes(),
         {0.5f, 0.25f}},
        {"AIFC flags once set stay set",
         ChunkFile::Form("AIFC")
             .Chunk("COMM", AiffCommon(1, 1, 16, 44100, "sowt"))
             .Chunk("COMM", AiffCommon(1, 1, 16, 44100, "NONE"))
             .Chunk("SSND", AiffSound(le16({0.25})))
             .Bytes(),
         {0.25f}},
    };
    // Every case is named id.aiff; the form type and compression code inside the file, not the
    // name, pick byte order and sample kind.
    for (const auto& c : cases) ExpectSamples(Load(c.file, "id.aiff"), c.expected, c.what);
}

// ReadExtended takes the ten bytes at an offset as an 80-bit extended float, the form AIFF keeps
// its sample rate in; an exponent too large gives HUGE_VAL and one too small gives 0.
TEST(SoundFilesExtended, ReadsTheEightyBitRate) {
    struct Case {
        ByteVector bytes;
        double expected;
    } cases[] = {
        {{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 44100.0},
        {{0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 44100.0},  // the sign is ignored
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0.0},
        {{0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, 1.0},
        {support::Extended(44100.4), 44100.4},
        {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, HUGE_VAL},  // beyond a double
        {{0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 1}, 0.0},                               // below a double
    };
    // Each row is read from offset 0 and must match exactly, so 44100.4 survives the round trip
    // through support::Extended without rounding.
    for (const auto& c : cases) EXPECT_EQ(sf::ReadExtended(c.bytes, 0), c.expected);

    // The same rate after three bytes of text, to show the offset is honoured and that a read
    // needing bytes past the end gives 0 instead of reading out of range.
    ByteVector shifted = Concat({Text("xyz"), {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(sf::ReadExtended(shifted, 3), 44100.0);
    // From offset 4 only nine of the thirteen bytes remain, one short of ten, so the read refuses
    // and returns 0.
    EXPECT_EQ(sf::ReadExtended(shifted, 4), 0.0);   // its ten bytes are not all there
    EXPECT_EQ(sf::ReadExtended(shifted, 100), 0.0);
}

// Output length is input length times target over source: 4 samples at 22,050 Hz become 8 at
// 44,100 Hz, each new sample halfway between two old ones, and the last is held at 3 because
// nothing follows it to interpolate toward.
TEST(SoundFilesResample, LinearInterpolationHoldsTheEnd) {
    EXPECT_EQ(sf::Resample({0, 1, 2, 3}, 22050, 44100), (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}));
    // 4,800 samples at 48 kHz give 4,800 × 44,100 / 48,000 = 4,410, and a constant signal stays
    // exactly constant.
    EXPECT_EQ(sf::Resample(std::vector<float>(4800, 0.5f), 48000, 44100), std::vector<float>(4410, 0.5f));
    // Three samples at 3 Hz taken to 1 Hz give 3 × 1 / 3 = 1 sample, the first; empty input stays
    // empty.
    EXPECT_EQ(sf::Resample({0, 3, 6}, 3, 1), std::vector<float>{0});
    EXPECT_TRUE(sf::Resample({}, 22050, 44100).empty());

    // A ramp whose value equals its index, so each output value is exactly the input position it
    // was taken from.
    std::vector<float> ramp(48000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    auto out = sf::Resample(ramp, 48000, 44100);
    ASSERT_EQ(out.size(), 44100u);
    // Output sample i sits at input position i × 48,000 / 44,100; for the last one that is about
    // 47,998.9, still inside the ramp, so linear interpolation gives the position itself.
    EXPECT_FLOAT_EQ(out[44099], 44099 * 48000.0f / 44100.0f);
}

TEST(SoundFilesResample, RatesWithinHalfAHertzAreLeftAlone) {
    std::vector<double> values(44101);
    // A repeating sawtooth from -100/128 to 99/128, in steps that 16-bit samples hold exactly,
    // long enough that one sample more or less in the count shows.
    for (size_t i = 0; i < values.size(); ++i) values[i] = ((i % 200) - 100) / 128.0;
    const ByteVector data = Samples(values, 16, false);

    // 44,100.4 Hz is within half a hertz of the 44,100 Hz target, so all 44,101 samples come back
    // unresampled.
    auto same = Load(support::Aiff(1, 16, 44100.4, data), "id.aif");
    ASSERT_TRUE(same.samples);
    EXPECT_EQ(same.samples->size(), 44101u);

    // 44,101 Hz is a full hertz off, so the sound is resampled: 44,101 × 44,100 / 44,101 = 44,100
    // samples.
    auto resampled = Load(support::Aiff(1, 16, 44101, data), "id.aif");
    ASSERT_TRUE(resampled.samples);
    EXPECT_EQ(resampled.samples->size(), 44100u);

    // Resampling applies to WAV too: 22,050 Hz doubles the count with midpoints between samples
    // and the final sample held.
    auto wav22 = Load(support::Wav(1, 1, 22050, 16, Samples({0, 0.25, 0.5, 0.75}, 16, true)));
    ExpectSamples(wav22, {0, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.75f}, "22,050 Hz WAV");
}

TEST(SoundFilesErrors, EachFailureHasItsText) {
    // pcm is little-endian for the WAV cases, pcmBE big-endian for the AIFF ones, so each error
    // comes from the header being tested, not from the data.
    const ByteVector pcm = Samples({0.5, 0.25}, 16, true);
    const ByteVector pcmBE = Samples({0.5, 0.25}, 16, false);
    struct Case {
        const char* what;
        ByteVector file;
        const char* error;
        // WAV cases use the default name; AIFF cases give a.aif. Under eleven bytes the file
        // counts as empty; a bare twelve-byte header, even with riff in lower case, reaches the
        // format check with no fmt chunk and so reports format 0. An extensible fmt of 24 bytes is
        // too short for a sub-format and keeps its 65534 tag. MP3 bytes named .wav are not tried
        // as MP3.
        const char* name = "id.wav";
    } cases[] = {
        {"11 bytes", Text("RIFF\4\0\0\0WAV"sv), "the file is empty"},
        {"12 bytes, nothing but the header", Text("RIFF\4\0\0\0WAVE"sv), "only PCM WAV files are supported (format 0)"},
        {"lower-case riff", Text("riff\4\0\0\0WAVE"sv), "only PCM WAV files are supported (format 0)"},
        {"RIFF without WAVE", Text("RIFF\4\0\0\0AVI LIST"sv), "not a WAV file"},
        {"FORM without AIFF", Text("FORM\0\0\0\4AIFX"sv), "not an AIFF file"},
        {"something else", Text("OggS\0\2\0\0\0\0\0\0\0\0"sv), "not a WAV, AIFF or MP3 file"},
        {"MP3 bytes under another name", Text("\xFF\xFB\x90\x64\0\0\0\0\0\0\0\0\0\0"sv),
         "not a WAV, AIFF or MP3 file"},
        {"ADPCM", support::Wav(2, 1, 44100, 4, pcm), "only PCM WAV files are supported (format 2)"},
        {"extensible fmt of 24 bytes keeps its tag",
         ChunkFile::Riff().Chunk("fmt ", WavFormat(0xFFFE, 1, 44100, 16, 1, 24)).Chunk("data", pcm).Bytes(),
         "only PCM WAV files are supported (format 65534)"},
        {"WAV without channels", support::Wav(1, 0, 44100, 16, pcm), "the WAV file has no usable audio"},
        {"WAV without rate", support::Wav(1, 1, 0, 16, pcm), "the WAV file has no usable audio"},
        {"WAV with empty data", support::Wav(1, 1, 44100, 16, {}), "the WAV file has no usable audio"},
        {"WAV without data", ChunkFile::Riff().Chunk("fmt ", WavFormat(1, 1, 44100, 16)).Bytes(),
         "the WAV file has no usable audio"},
        {"12-bit WAV", support::Wav(1, 1, 44100, 12, pcm), "12-bit audio isn't supported"},
        {"0-bit WAV", support::Wav(1, 1, 44100, 0, pcm), "0-bit audio isn't supported"},
        {"AIFF without channels", support::Aiff(0, 16, 44100, pcmBE), "the AIFF file has no usable audio", "a.aif"},
        {"AIFF with negative channels", support::Aiff(-2, 16, 44100, pcmBE), "the AIFF file has no usable audio",
         "a.aif"},
        {"AIFF without rate", support::Aiff(1, 16, 0, pcmBE), "the AIFF file has no usable audio", "a.aif"},
        {"AIFF without SSND", ChunkFile::Form().Chunk("COMM", AiffCommon(1, 1, 16, 44100)).Bytes(),
         "the AIFF file has no usable audio", "a.aif"},
        {"SSND offset beyond its chunk",
         ChunkFile::Form()
             .Chunk("COMM", AiffCommon(1, 1, 16, 44100))
             .Chunk("SSND", AiffSound(pcmBE, 20), 10)
             .Bytes(),
         "the AIFF file has no usable audio", "a.aif"},
        {"SSND offset of 2^32-8, where 8 + offset would wrap in 32 bits",
         ChunkFile::Form()
             .Chunk("COMM", AiffCommon(1, 1, 16, 44100))
             .Chunk("SSND", Concat({{0xFF, 0xFF, 0xFF, 0xF8, 0, 0, 0, 0}, pcmBE}), 0xFFFFFFFF)
             .Bytes(),
         "the AIFF file has no usable audio", "a.aif"},
        {"12-bit AIFF", support::Aiff(1, 12, 44100, pcmBE), "12-bit audio isn't supported", "a.aif"},
    };
    // The two SSND offset cases show an offset past its chunk, or one so large that adding the 8
    // header bytes would wrap in 32 bits, both end as no usable audio rather than a read out of
    // range.
    for (const auto& c : cases) ExpectError(Load(c.file, c.name), c.error, c.what);
}

TEST(SoundFilesErrors, ChunksCutShortByTheEndOfTheFile) {
    const ByteVector pcm = Samples({0.5}, 16, true);
    // Whole chunk bodies that the cases below cut down; each short chunk is put last so that the
    // end of the file, not the next chunk, is what cuts it.
    const ByteVector fmt = WavFormat(1, 1, 44100, 16);
    const ByteVector comm = AiffCommon(1, 1, 16, 44100);
    // A COMM carrying a compression type, so a cut at 20 bytes ends inside the part that only an
    // AIFC form reads.
    const ByteVector aifcComm = AiffCommon(1, 1, 16, 44100, "sowt");
    struct Case {
        const char* what;
        ByteVector file;
        const char* error;
    } cases[] = {
        {"fmt body of 10 bytes at the end",
         ChunkFile::Riff().Chunk("data", pcm).Chunk("fmt ", ByteVector(fmt.begin(), fmt.begin() + 10), 16, false)
             .Bytes(),
         "the fmt chunk is cut short by the end of the file"},
        {"fmt header alone at the end", ChunkFile::Riff().Chunk("data", pcm).Raw(Concat({Text("fmt "), Le32(16)}))
                                            .Bytes(),
         "the fmt chunk is cut short by the end of the file"},
        {"extensible fmt ends before its sub-format",
         ChunkFile::Riff().Chunk("data", pcm).Chunk("fmt ", WavFormat(0xFFFE, 1, 44100, 16, 3, 24), 40).Bytes(),
         "the fmt chunk is cut short by the end of the file"},
        {"COMM of 12 bytes at the end",
         ChunkFile::Form().Chunk("SSND", AiffSound(pcm)).Chunk("COMM", ByteVector(comm.begin(), comm.begin() + 12), 18)
             .Bytes(),
         "the COMM chunk is cut short by the end of the file"},
        {"AIFC COMM ends before its compression type",
         ChunkFile::Form("AIFC").Chunk("SSND", AiffSound(pcm)).Chunk("COMM", ByteVector(aifcComm.begin(),
                                                                                      aifcComm.begin() + 20), 24)
             .Bytes(),
         "the COMM chunk is cut short by the end of the file"},
        {"SSND of 2 bytes at the end",
         ChunkFile::Form().Chunk("COMM", comm).Chunk("SSND", ByteVector{0, 0}, 8).Bytes(),
         "the SSND chunk is cut short by the end of the file"},
    };
    // All cases load under id.wav, yet the FORM ones report COMM or SSND errors, so the kind of
    // file is taken from its first bytes, not its name.
    for (const auto& c : cases) ExpectError(Load(c.file), c.error, c.what);
}

TEST(SoundFilesErrors, AbsurdRatesAndLengthsAreRefused) {
    const ByteVector pcm = Samples({0.5, 0.25}, 16, true);
    const ByteVector pcmBE = Samples({0.5, 0.25}, 16, false);
    // Both limits apply to every format: the rate a file declares must lie from 1 to 1,000,000 Hz,
    // and the samples after resampling may not pass ten minutes at the target rate.
    const std::string rateError = "the sample rate is outside 1 to 1,000,000 Hz";
    const std::string tooLong = "the sound lasts longer than 10 minutes";
    // A 32-bit WAV rate of 2^32-1 and one just over a million are both refused before any sample
    // is read.
    ExpectError(Load(support::Wav(1, 1, 0xFFFFFFFF, 16, pcm)), rateError, "WAV at 2^32-1 Hz");
    ExpectError(Load(support::Wav(1, 1, 1000001, 16, pcm)), rateError, "WAV just over 1 MHz");
    ExpectError(Load(support::Aiff(1, 16, 1e300, pcmBE)), rateError, "AIFF at 1e300 Hz");
    ExpectError(Load(support::Aiff(1, 16, 0.999, pcmBE)), rateError, "AIFF under 1 Hz");
    ExpectError(Load(support::Aiff(1, 16, 1e-300, pcmBE)), rateError, "AIFF at 1e-300 Hz");
    // A COMM written by hand so its ten rate bytes read as infinity, which must be refused like
    // any rate over the limit.
    ExpectError(Load(ChunkFile::Form()
                         .Chunk("COMM", Concat({{0, 1, 0, 0, 0, 2, 0, 16}, ByteVector{0x7F, 0xFF}, ByteVector(8, 0xFF)}))
                         .Chunk("SSND", AiffSound(pcmBE))
                         .Bytes()),
                rateError, "AIFF at an infinite rate");
    // The upper bound is inclusive: exactly 1 MHz loads, with a target of 1 MHz so nothing is
    // resampled.
    ExpectSamples(Load(support::Wav(1, 1, 1000000, 16, pcm), "a.wav", 1000000), {0.5f, 0.25f}, "WAV at 1 MHz");

    // Ten minutes at the target rate is the most a sound may give: at 100 Hz, 60,000 samples.
    std::vector<double> values(600, 0.5);
    // 600 samples at 1 Hz last 600 s; at a target of 100 Hz that is 60,000 samples, the limit
    // exactly, so it loads.
    auto longest = Load(support::Aiff(1, 16, 1.0, Samples(values, 16, false)), "a.aif", 100);
    ASSERT_TRUE(longest.samples) << longest.error;
    EXPECT_EQ(longest.samples->size(), 60000u);
    values.push_back(0.5);
    // One more sample makes 601 s, or 60,100 samples at 100 Hz, one second over the limit.
    ExpectError(Load(support::Aiff(1, 16, 1.0, Samples(values, 16, false)), "a.aif", 100), tooLong, "601 s");
    // 60,001 eight-bit bytes at 100 Hz with a 100 Hz target need no resampling and pass the limit
    // by one sample, so the count itself is checked and not only seconds.
    ExpectError(Load(support::Wav(1, 1, 100, 8, ByteVector(60001, 0x80)), "a.wav", 100), tooLong, "60,001 samples");

    // The target rate is checked too, with its own text naming it as the requested rate.
    ExpectError(Load(support::Wav(1, 1, 44100, 16, pcm), "a.wav", 0),
                "the requested sample rate is outside 1 to 1,000,000 Hz", "target rate 0");
    std::string error;
    // DecodePCM called directly with zero channels (its fourth argument), a case the file readers
    // refuse before they get here; it has its own error text.
    EXPECT_FALSE(sf::DecodePCM(pcm, 0, pcm.size(), 0, 16, false, true, true, 44100, 44100, error));
    EXPECT_EQ(error, "the sound has no channels");
}

TEST(SoundFilesDecodePCM, StaysInsideTheBytesWhateverTheCallerSays) {
    const ByteVector pcm = Samples({0.5, 0.25, 0.125}, 16, true);
    std::string error;
    // Offset 2 with a length of 1,000 over a 6-byte buffer is held to the 4 bytes left, giving the
    // second and third samples.
    auto out = sf::DecodePCM(pcm, 2, 1000, 1, 16, false, true, true, 44100, 44100, error);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<float>{0.25f, 0.125f}));
    // An offset far past the end leaves no whole sample, which reports the too-short text rather
    // than reading outside the buffer.
    out = sf::DecodePCM(pcm, 5000, 10, 1, 16, false, true, true, 44100, 44100, error);
    EXPECT_FALSE(out);
    EXPECT_EQ(error, "the sound is too short: it holds no whole sample at 44100 Hz");
}

// Files that would put noise, a cut-off ID or nothing on the air: each is
// refused, so the ID already loaded stays.
TEST(SoundFilesRefusals, GarbageCutShortAndEmptySoundsAreNotLoaded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string notNumbers = "the file holds samples that are not numbers (NaN or infinity)";
    const std::string tooShort = "the sound is too short: it holds no whole sample at 44100 Hz";
    // Builds the compressed-AIFC text for a given four-character type, quoting it as the loader
    // does.
    const auto compressed = [](const std::string& type) {
        return "compressed AIFC audio isn't supported (compression type \"" + type + "\")";
    };
    // A 1,000-sample WAV whose copy stopped half-way through its samples.
    ByteVector copying = support::Wav(1, 1, 44100, 16, Samples(std::vector<double>(1000, 0.25), 16, true));
    // The 1,000 samples fill 2,000 data bytes at the end of the file; dropping the last 1,000
    // leaves half, which is what the expected error text counts.
    copying.resize(copying.size() - 1000);
    // 2,000 sixteen-bit values fill 4,000 SSND bytes; cutting 3 leaves 3,997, again the numbers in
    // the expected text.
    ByteVector copyingAiff = support::Aiff(2, 16, 44100, Samples(std::vector<double>(2000, 0.25), 16, false));
    copyingAiff.resize(copyingAiff.size() - 3);
    // 8,000 bytes serve as data for every compressed case: the refusal comes from the compression
    // type, so the bytes are never decoded.
    const ByteVector ulaw(8000, 0xFF);  // u-law bytes of silence: 16-bit by its COMM, as such files say
    struct Case {
        const char* what;
        ByteVector file;
        std::string error;
        // Sowt is accepted only in lower case while fl32 is accepted in either case, so SOWT is
        // refused; in the unprintable type each of the bytes 0x01, the double quote and 0xFF shows
        // as a question mark in the text.
        const char* name = "id.aif";
    } cases[] = {
        {"u-law AIFC", support::Aiff(1, 16, 8000, ulaw, "AIFC", "ulaw"), compressed("ulaw")},
        {"A-law AIFC", support::Aiff(1, 16, 8000, ulaw, "AIFC", "alaw"), compressed("alaw")},
        {"IMA ADPCM AIFC", support::Aiff(1, 16, 44100, ulaw, "AIFC", "ima4"), compressed("ima4")},
        {"64-bit float AIFC", support::Aiff(1, 32, 44100, ulaw, "AIFC", "fl64"), compressed("fl64")},
        {"SOWT in capitals is not sowt", support::Aiff(1, 16, 44100, ulaw, "AIFC", "SOWT"), compressed("SOWT")},
        {"unprintable type", support::Aiff(1, 16, 44100, ulaw, "AIFC", std::string("\x01\"a\xFF", 4)),
         compressed("??a?")},
        {"NaN in a float WAV", support::Wav(3, 1, 44100, 32, Samples({0.5, nan, 0.25}, 32, true, true)), notNumbers,
         "id.wav"},
        {"infinity in one channel of a stereo float WAV",
         support::Wav(3, 2, 44100, 32, Samples({0.5, 0.5, 0.25, -inf}, 32, true, true)), notNumbers, "id.wav"},
        {"infinity in an fl32 AIFC", support::Aiff(1, 32, 44100, Samples({inf}, 32, false, true), "AIFC", "fl32"),
         notNumbers},
        {"NaN in an extensible float WAV",
         ChunkFile::Riff()
             .Chunk("fmt ", WavFormat(0xFFFE, 1, 44100, 32, 3))
             .Chunk("data", Samples({nan}, 32, true, true))
             .Bytes(),
         notNumbers, "id.wav"},
        {"WAV still being copied", copying,
         "the file is cut short: its data chunk needs 2000 bytes but only 1000 are there (is it still being copied?)",
         "id.wav"},
        {"WAV whose data length runs past the end",
         ChunkFile::Riff()
             .Chunk("fmt ", WavFormat(1, 1, 44100, 16))
             .Chunk("data", Samples({0.5, 0.25, 0.125}, 16, true), 1000)
             .Bytes(),
         "the file is cut short: its data chunk needs 1000 bytes but only 6 are there (is it still being copied?)",
         "id.wav"},
        {"AIFF still being copied", copyingAiff,
         "the file is cut short: its SSND chunk needs 4000 bytes but only 3997 are there (is it still being copied?)"},
        {"16-bit WAV of one byte", support::Wav(1, 1, 44100, 16, ByteVector{0x12}), tooShort, "id.wav"},
        {"stereo WAV of half a frame", support::Wav(1, 2, 44100, 16, Samples({0.5}, 16, true)), tooShort, "id.wav"},
        {"a channel count that leaves no whole frame",
         support::Wav(1, 65535, 44100, 32, Samples({0.5, 0.5}, 32, true)), tooShort, "id.wav"},
        {"one sample at 48 kHz, which resamples to none",
         support::Wav(1, 1, 48000, 16, Samples({0.5}, 16, true)), tooShort, "id.wav"},
    };
    // Each refusal must leave no samples at all, never a part of the sound, so whatever sound the
    // caller already held is not replaced.
    for (const auto& c : cases) ExpectError(Load(c.file, c.name), c.error, c.what);

    // The sound behind each refusal, made whole, loads: the refusals are about the fault alone.
    ExpectSamples(Load(support::Wav(3, 1, 44100, 32, Samples({0.5, 1e30, 0.25}, 32, true, true))),
                  {0.5f, 1e30f, 0.25f}, "huge but finite floats are numbers");
    ExpectSamples(Load(support::Wav(1, 1, 44100, 16, Samples({0.5}, 16, true))), {0.5f}, "one sample");
    // Two samples at 48 kHz give 2 × 44,100 / 48,000 ≈ 1.84, so one sample; a single one gives
    // about 0.92, none at all, hence the too-short refusal above.
    ExpectSamples(Load(support::Wav(1, 1, 48000, 16, Samples({0.5, 0.5}, 16, true))), {0.5f},
                  "two samples at 48 kHz resample to one");
}

// A tool writing a WAV or AIFF to a pipe can't go back to fill in the lengths
// and leaves a placeholder in them; the samples then run to the end of the file.
// A length that a file the loader reads could really have is believed, so a
// file still being copied stays refused.
TEST(SoundFilesPipes, PlaceholderLengthsRunToTheEndButACopyIsStillRefused) {
    // A length is believed only if its chunk could end within this cap, the largest file LoadSound
    // reads; a chunk that would end past it cannot be in a readable file and is taken as a
    // placeholder that runs to the end.
    const uint64_t cap = sf::kMaxFileBytes;
    // 12 bytes of RIFF header, 8 + 16 for the fmt chunk and 8 for the data chunk header make 44.
    const uint32_t wavBody = 44;   // where the data chunk's body starts in a WAV with a 16-byte fmt
    // 12 bytes of FORM header, 8 + 18 for COMM and 8 for the SSND header make 46; the SSND body
    // then begins with its 8 bytes of offset and block size.
    const uint32_t aiffBody = 46;  // where the SSND chunk's body starts in an AIFF with an 18-byte COMM
    const ByteVector le = Samples({0.5, -0.25, 0.125}, 16, true);
    const ByteVector be = Samples({0.5, -0.25, 0.125}, 16, false);
    const std::vector<float> three = {0.5f, -0.25f, 0.125f};
    // The data length and the RIFF size are set independently and no pad byte is added, so each
    // case controls exactly what the header claims against what the file holds.
    const auto wav = [&](uint32_t dataLength, uint32_t riffSize, const ByteVector& data) {
        return ChunkFile::Riff()
            .Chunk("fmt ", WavFormat(1, 1, 44100, 16))
            .Chunk("data", data, dataLength, /*pad=*/false)
            .DeclaredSize(riffSize)
            .Bytes();
    };
    // The SSND length counts the 8 bytes of offset and block size too.
    const auto aiff = [&](const std::string& form, uint32_t ssndLength, uint32_t formSize, const ByteVector& data) {
        ChunkFile file = ChunkFile::Form(form);
        file.Chunk("COMM", AiffCommon(1, 0x3F800000, 16, 44100));  // a frame count as unknown as the length
        return file.Chunk("SSND", AiffSound(data), ssndLength, /*pad=*/false).DeclaredSize(formSize).Bytes();
    };
    // Checks the two body offsets above against files that stop just before the data or SSND
    // header, so the cap cases land on the byte intended.
    ASSERT_EQ(ChunkFile::Riff().Chunk("fmt ", WavFormat(1, 1, 44100, 16)).Bytes().size(), wavBody - 8u);
    ASSERT_EQ(ChunkFile::Form().Chunk("COMM", AiffCommon(1, 1, 16, 44100)).Bytes().size(), aiffBody - 8u);

    struct Loads {
        const char* what;
        ByteVector file;
        std::vector<float> expected;
        const char* name = "id.wav";
    } loads[] = {
        {"WAV by sox to a pipe", wav(0x7FFFF000, 0x7FFFF024, le), three},
        {"WAV by lame --decode to a pipe", wav(0x7FFFFFFF, 0x80000023, le), three},
        {"WAV with a data length of all ones", wav(0xFFFFFFFF, 0xFFFFFFFF, le), three},
        {"the first length past the size cap", wav(static_cast<uint32_t>(cap - wavBody + 1), 0, le), three},
        {"an odd byte left at the end is half a sample, dropped",
         wav(0x7FFFF000, 0x7FFFF024, Concat({le, ByteVector{0x7F}})), three},
        {"8-bit samples of an odd count, without a pad byte",
         ChunkFile::Riff()
             .Chunk("fmt ", WavFormat(1, 1, 44100, 8))
             .Chunk("data", ByteVector{0x80, 0xC0, 0x40}, 0x7FFFFFFF, /*pad=*/false)
             .DeclaredSize(0x80000023)
             .Bytes(),
         {0.0f, 0.5f, -0.5f}},
        {"AIFF by sox to a pipe", aiff("AIFF", 0x7F000008, 0x7F000050, be), three, "id.aiff"},
        {"AIFC by sox to a pipe", aiff("AIFC", 0x7F000008, 0x7F00004E, be), three, "id.aifc"},
        {"AIFF with a placeholder of all ones", aiff("AIFF", 0xFFFFFFFF, 0xFFFFFFFF, be), three, "id.aiff"},
        {"AIFF with the first length past the size cap",
         aiff("AIFF", static_cast<uint32_t>(cap - aiffBody + 1), 0, be), three, "id.aiff"},
        {"an odd byte left at the end of an AIFF", aiff("AIFF", 0x7F000008, 0, Concat({be, ByteVector{0x7F}})),
         three, "id.aiff"},
    };
    // Names choose only the extension; the content decides whether the chunks are read as WAV or
    // AIFF.
    for (const auto& c : loads) ExpectSamples(Load(c.file, c.name), c.expected, c.what);

    // Builds the still-being-copied text from the chunk code, the bytes it claims and the bytes
    // present.
    const auto copying = [](const char* chunk, uint64_t claimed, uint64_t held) {
        return std::string("the file is cut short: its ") + chunk + " chunk needs " + std::to_string(claimed) +
               " bytes but only " + std::to_string(held) + " are there (is it still being copied?)";
    };
    struct Refusals {
        const char* what;
        ByteVector file;
        std::string error;
        const char* name = "id.wav";
    } refusals[] = {
        {"a WAV data length ending exactly at the size cap", wav(static_cast<uint32_t>(cap - wavBody), 0, le),
         copying("data", cap - wavBody, 6)},
        {"a WAV data length inside the cap, under a placeholder RIFF size",
         wav(200'000'000, 0x7FFFF024, le), copying("data", 200'000'000, 6)},
        {"an AIFF SSND ending exactly at the size cap", aiff("AIFF", static_cast<uint32_t>(cap - aiffBody), 0, be),
         copying("SSND", cap - aiffBody - 8, 6), "id.aiff"},
    };
    // Each refusal reports the 6 sample bytes actually present.
    for (const auto& c : refusals) ExpectError(Load(c.file, c.name), c.error, c.what);
}

TEST(SoundFilesMp3, ContentDecidesBeforeTheName) {
    platform::SystemLibraryLoader system;
    const ByteVector wav = support::Wav(1, 1, 44100, 16, Samples({0.5}, 16, true));
    // RIFF content loads as WAV even under an .MP3 name, so a file's first bytes are checked
    // before its extension.
    ExpectSamples(Load(wav, "station.MP3", 44100, &system), {0.5f}, "a WAV named .MP3");

    const ByteVector mp3 = support::EncodeMP3(support::Sines(44100, 0.5, {440.0}, {0.5}), 1, 44100, "-b 64 -m m");
    // Bytes that are no WAV or AIFF are tried as MP3 only under an .mp3 name; a .wav name, or the
    // bare name mp3 with no dot, gets the generic refusal.
    ExpectError(Load(mp3, "station.wav", 44100, &system), "not a WAV, AIFF or MP3 file", "an MP3 named .wav");
    ExpectError(Load(mp3, "mp3", 44100, &system), "not a WAV, AIFF or MP3 file", "a name of three letters");

    // The extension matches in any letter case; half a second at 44,100 Hz is about 22,050
    // samples, allowed two 1,152-sample frames either way for encoder and decoder padding.
    for (const char* name : {"station.mp3", "STATION.MP3", "x.Mp3"}) {
        auto r = Load(mp3, name, 44100, &system);
        ASSERT_TRUE(r.samples) << name << ": " << r.error;
        EXPECT_EQ(r.error, "");
        EXPECT_NEAR(static_cast<double>(r.samples->size()), 22050.0, 2 * 1152.0);
    }

    // The same audio as one decoder fed the whole file at once.
    engine::MP3Decoder decoder(system, 48000);
    decoder.Feed(std::string_view(reinterpret_cast<const char*>(mp3.data()), mp3.size()));
    auto r = Load(mp3, "a.mp3", 48000, &system);
    ASSERT_TRUE(r.samples) << r.error;
    EXPECT_EQ(*r.samples, decoder.Read());
}

TEST(SoundFilesMp3, DecoderFailuresBecomeTheErrorText) {
    platform::SystemLibraryLoader system;
    ByteVector garbage;
    // More than 5,000 bytes of repeated text, so the decoder has plenty of input and still finds
    // no frame.
    while (garbage.size() < 5000) {
        ByteVector line = Text("nothing to decode here ");
        garbage.insert(garbage.end(), line.begin(), line.end());
    }
    ExpectError(Load(garbage, "a.mp3", 44100, &system), "no audio decoded from the MP3", "garbage");

    fakes::FakeLibraryLoader none;
    // With the empty fake the library cannot be loaded, and the text names the file MP3Decoder
    // tries to load.
    ExpectError(Load(garbage, "a.mp3", 44100, &none),
                std::string("libmpg123 could not be loaded (") + engine::MP3Decoder::LibraryFileName() + ")",
                "no library");
}

TEST(SoundFilesMp3, AnMp3LongerThanTenMinutesIsRefused) {
    // Without lame's tag (-t) the copies play one after another: 601 seconds.
    const ByteVector second = support::EncodeMP3(support::Sines(8000, 1.0, {440.0}, {0.5}), 1, 8000, "-t -b 8 -m m");
    ByteVector file;
    for (int i = 0; i < 601; ++i) file.insert(file.end(), second.begin(), second.end());
    platform::SystemLibraryLoader system;
    // A target of 8 kHz matches the encoding rate, so the refusal comes from the length alone.
    ExpectError(Load(file, "long.mp3", 8000, &system), "the sound lasts longer than 10 minutes", "601 s");
}

// The length in bytes of the MPEG-1 Layer III frame whose header is at `at`.
size_t FrameLength(const ByteVector& mp3, size_t at) {
    // Bitrates in kbps and sample rates indexed by fields of the third header byte; index 0 and 15
    // of the bitrate table are zero.
    static const int kKbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kRates[] = {44100, 48000, 32000, 0};
    const int kbps = kKbps[mp3[at + 2] >> 4], rate = kRates[(mp3[at + 2] >> 2) & 3];
    // The high four bits pick the bitrate, the next two the rate and the next one adds a padding
    // byte: at 64 kbps and 44,100 Hz, 144 × 64,000 / 44,100 is 208 by integer division, 209 with
    // padding.
    return size_t(144 * kbps * 1000 / rate + ((mp3[at + 2] >> 1) & 1));
}

TEST(SoundFilesMp3, ShortOrDamagedMp3sGiveTheWholeSoundOrAnError) {
    platform::SystemLibraryLoader system;
    // 22 s at 64 kbps, without lame's tag frame, so the file is nothing but audio frames.
    const ByteVector whole = support::EncodeMP3(support::Sines(44100, 22.0, {440.0}, {0.5}), 1, 44100, "-t -b 64 -m m");
    // The file must begin on a frame header so FrameLength can walk from byte 0.
    ASSERT_EQ(whole[0], 0xFF);

    // 20 KB of junk in the middle, between two frames, as a bad copy or a
    // careless join leaves it: text, so that no frame header hides in it.
    size_t at = 0;
    while (at < whole.size() / 2) at += FrameLength(whole, at);
    // A fixed seed makes the junk the same on every run; only lower-case letters are drawn, so no
    // 0xFF byte can start a false frame header.
    std::mt19937 random(11);
    ByteVector junk(20 * 1024);
    for (auto& b : junk) b = static_cast<uint8_t>('a' + random() % 26);
    ByteVector damaged(whole.begin(), whole.begin() + std::ptrdiff_t(at));
    damaged.insert(damaged.end(), junk.begin(), junk.end());
    damaged.insert(damaged.end(), whole.begin() + std::ptrdiff_t(at), whole.end());

    auto reference = Load(whole, "id.mp3", 44100, &system);
    ASSERT_TRUE(reference.samples) << reference.error;
    // The undamaged file is the yardstick: about 22 s, within a tenth of a second.
    EXPECT_NEAR(double(reference.samples->size()) / 44100, 22.0, 0.1);
    auto r = Load(damaged, "id.mp3", 44100, &system);
    ASSERT_TRUE(r.samples) << r.error;
    // A frame or two around the junk may go; the rest of the sound may not.
    EXPECT_NEAR(double(r.samples->size()), double(reference.samples->size()), 3 * 1152.0)
        << "decoded " << r.samples->size() / 44100.0 << " s of 22 s";

    // An MP3 of one frame, or less, is a sound of at most a frame, never an empty one.
    for (size_t bytes : {FrameLength(whole, 0), 2 * FrameLength(whole, 0), size_t(100), size_t(20)}) {
        SCOPED_TRACE(bytes);
        auto one = Load(ByteVector(whole.begin(), whole.begin() + std::ptrdiff_t(bytes)), "id.mp3", 44100, &system);
        if (one.samples) {
            EXPECT_GT(one.samples->size(), 0u);
            EXPECT_LE(one.samples->size(), 1152u);
        } else {
            EXPECT_EQ(one.error, "no audio decoded from the MP3");
        }
    }
}

// --- from the disk --------------------------------------------------------------

TEST(SoundFilesDisk, LoadSoundReadsTheFileAndNamesWhatWentWrong) {
    support::TempDir dir;
    fakes::FakeLibraryLoader none;
    std::string error = "(untouched)";

    // A missing file and an empty path both report the same text.
    EXPECT_FALSE(sf::LoadSound(dir.path() / "missing.wav", 44100, error, none));
    EXPECT_EQ(error, "file not found");
    EXPECT_FALSE(sf::LoadSound({}, 44100, error, none));
    EXPECT_EQ(error, "file not found");


    auto big = dir.path() / "big.wav";
    support::WriteFile(big, support::Wav(1, 1, 44100, 16, Samples({0.5}, 16, true)));
    // Growing the file past the cap without writing makes it too large; it is refused by size,
    // with that limit in the text, before it is read.
    std::filesystem::resize_file(big, sf::kMaxFileBytes + 1);  // sparse: nothing is written
    EXPECT_FALSE(sf::LoadSound(big, 44100, error, none));
    EXPECT_EQ(error, "the file is larger than 256 MiB, too large for a sound");

    auto small = dir.path() / "short.wav";
    // The same eleven bytes as in the byte tests give the same text from disk.
    support::WriteFile(small, Text("RIFF\4\0\0\0WAV"sv));
    EXPECT_FALSE(sf::LoadSound(small, 44100, error, none));
    EXPECT_EQ(error, "the file is empty");

    auto good = dir.path() / "Station ID.wav";
    // Stereo frames (0.5, 0.5) and (0, 0) mix to 0.5 and 0; 22,050 Hz doubles them with midpoints,
    // giving 0.5, 0.25, 0, 0 with the last sample held.
    support::WriteFile(good, support::Wav(1, 2, 22050, 16, Samples({0.5, 0.5, 0.0, 0.0}, 16, true)));
    auto samples = sf::LoadSound(good, 44100, error, none);
    ASSERT_TRUE(samples) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(*samples, (std::vector<float>{0.5f, 0.25f, 0.0f, 0.0f}));

    platform::SystemLibraryLoader system;
    // An upper-case .MP3 on disk is decoded with the real library loader, as in the byte tests.
    auto mp3 = dir.path() / "Station ID.MP3";
    support::WriteFile(mp3, support::EncodeMP3(support::Sines(44100, 0.5, {440.0}, {0.5}), 1, 44100, "-b 64 -m m"));
    samples = sf::LoadSound(mp3, 44100, error, system);
    ASSERT_TRUE(samples) << error;
    EXPECT_NEAR(static_cast<double>(samples->size()), 22050.0, 2 * 1152.0);
}

// A pipe or a device named as the Station ID is refused at once, before it is
// opened: opening a pipe for reading waits for a writer, and a device may never
// end. Should the load block anyway, the test opens the pipe's other end
// itself after a while, so it fails instead of hanging.
TEST(SoundFilesDisk, AnythingButARegularFileIsRefusedWithoutOpeningIt) {
    support::TempDir dir;
    const auto fifo = dir.path() / "Station ID.wav";
    // A named pipe under a sound file's name; opening it for reading would wait until something
    // opens it for writing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto linkToFifo = dir.path() / "link.wav";
    // Links are followed before the check, so a link to the pipe is named a pipe and a link to a
    // regular file loads.
    std::filesystem::create_symlink(fifo, linkToFifo);
    const auto good = dir.path() / "good.wav";
    support::WriteFile(good, support::Wav(1, 1, 44100, 16, Samples({0.5}, 16, true)));
    const auto linkToGood = dir.path() / "link-to-good.wav";
    std::filesystem::create_symlink(good, linkToGood);

    struct Case {
        const char* what;
        std::filesystem::path file;
        std::string error;
    } cases[] = {
        {"a named pipe", fifo, "not a regular file but a named pipe"},
        {"a link to a named pipe", linkToFifo, "not a regular file but a named pipe"},
        {"a device", "/dev/zero", "not a regular file but a device"},
        {"a folder", dir.path(), "not a regular file but a folder"},
        {"a link to a regular file", linkToGood, ""},
    };
    // Each case loads on its own thread so that a load stuck in open can be released instead of
    // hanging the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::FakeLibraryLoader none;
        std::string error = "(untouched)";
        std::optional<std::vector<float>> samples;
        std::atomic<bool> done{false};
        std::thread load([&] {
            samples = sf::LoadSound(c.file, 44100, error, none);
            done = true;
        });
        // Waits up to about five seconds, in steps of one millisecond, for the load to finish.
        for (int waited = 0; !done && waited < 5000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool blocked = !done;
        if (blocked) {
            // Let the blocked open go on: a writer that closes at once gives it the end of the file.
            int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) close(writer);
        }
        // The join is safe only after the release above, which is why the timeout comes first.
        load.join();
        EXPECT_FALSE(blocked) << "the load waited on the file";
        EXPECT_EQ(error, c.error);
        // Samples come back exactly when no error is expected, which holds only for the link to
        // the regular file.
        EXPECT_EQ(samples.has_value(), c.error.empty());
    }
}
