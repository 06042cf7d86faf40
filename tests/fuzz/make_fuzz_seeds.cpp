// Writes the seed corpus for fuzz_sound_files into the folder it is given:
// small WAV, AIFF, AIFC and MP3 files of every kind the loader reads, made by
// the same builder the tests use (MP3 by lame), each behind the fuzz target's
// first byte, which picks the name and the target rate.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Mp3Encoder.h"
#include "support/SoundFileBuilder.h"

using namespace support;

namespace {

std::vector<double> Tone(uint32_t rate, int channels, double seconds) {
    std::vector<double> freqs(channels, 440.0), amps(channels, 0.5);
    return Sines(rate, seconds, freqs, amps);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    try {
        std::filesystem::create_directories(dir);
        int count = 0;
        // choice: bit 0 picks ".mp3", bits 1-2 the rate (44,100, 48,000, 22,050, 8,000)
        auto seed = [&](uint8_t choice, const ByteVector& file) {
            ByteVector bytes{choice};
            bytes.insert(bytes.end(), file.begin(), file.end());
            WriteFile(dir / ("seed-" + std::to_string(count++)), bytes);
        };

        const auto tone = Tone(22050, 2, 0.005);
        seed(0, Wav(1, 2, 22050, 16, Samples(tone, 16, true)));
        seed(2, Wav(1, 1, 8000, 8, Samples(Tone(8000, 1, 0.01), 8, true)));
        seed(4, Wav(1, 2, 48000, 24, Samples(Tone(48000, 2, 0.002), 24, true)));
        seed(6, Wav(1, 1, 44100, 32, Samples(Tone(44100, 1, 0.002), 32, true)));
        seed(0, Wav(3, 2, 44100, 32, Samples(Tone(44100, 2, 0.002), 32, true, true)));
        seed(2, ChunkFile::Riff()
                    .Chunk("LIST", {'I', 'N', 'F'})
                    .Chunk("fmt ", WavFormat(0xFFFE, 2, 96000, 16, 1))
                    .Chunk("data", Samples(Tone(96000, 2, 0.001), 16, true))
                    .Bytes());
        seed(0, Aiff(2, 16, 44100, Samples(tone, 16, false)));
        seed(4, Aiff(1, 8, 11025, Samples(Tone(11025, 1, 0.01), 8, false)));
        seed(2, Aiff(1, 24, 44100.4, Samples(Tone(44100, 1, 0.002), 24, false), "AIFC", "NONE"));
        seed(6, Aiff(2, 16, 32000, Samples(Tone(32000, 2, 0.003), 16, true), "AIFC", "sowt"));
        seed(0, Aiff(1, 32, 48000, Samples(Tone(48000, 1, 0.002), 32, false, true), "AIFC", "fl32"));
        seed(4, Aiff(1, 16, 44100, Samples(Tone(44100, 1, 0.002), 16, false), "AIFC", "twos"));
        seed(2, Aiff(1, 16, 8000, ByteVector(64, 0xFF), "AIFC", "ulaw"));

        seed(1, EncodeMP3(Tone(44100, 1, 0.1), 1, 44100, "-b 32 -m m"));
        seed(3, EncodeMP3(Tone(48000, 2, 0.05), 2, 48000, "-b 64"));
        seed(5, EncodeMP3(Tone(22050, 1, 0.1), 1, 22050, "-t -b 16 -m m"));
        seed(7, EncodeMP3(Tone(8000, 1, 0.2), 1, 8000, "-b 8 -m m"));
        std::printf("%d seeds in %s\n", count, dir.string().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
