#include "SoundFiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "MP3Decoder.h"

namespace engine::SoundFiles {

namespace {

using Bytes = std::span<const uint8_t>;

// MP3 data goes to the decoder in pieces of this size, so that a file which
// decodes to far too much is stopped before it has all been decoded. Small
// pieces keep each piece's samples in the processor's cache on their way to
// the result.
constexpr size_t kMP3Piece = 4 * 1024;
// After this much MP3 data the rest of the file's length is estimated from it
// and the result made room for at once: growing a ten-minute sound by doubling
// copied it over and over and left up to half its memory unused.
constexpr size_t kMP3Sample = 64 * 1024;
// Files are read in pieces of this size, keeping to the size bound as they go.
constexpr size_t kReadPiece = 1024 * 1024;

bool Inside(Bytes bytes, uint64_t at, uint64_t width) { return at <= bytes.size() && width <= bytes.size() - at; }

char Lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Four-character codes are compared without regard to letter case.
bool IsCode(Bytes bytes, uint64_t at, std::string_view code) {
    if (!Inside(bytes, at, code.size())) return false;
    for (size_t i = 0; i < code.size(); ++i)
        if (Lower(bytes[at + i]) != Lower(static_cast<uint8_t>(code[i]))) return false;
    return true;
}

bool IsExactly(Bytes bytes, uint64_t at, std::string_view code) {
    return Inside(bytes, at, code.size()) && std::memcmp(bytes.data() + at, code.data(), code.size()) == 0;
}

// Readers for fields the caller has already found inside the bytes.
uint32_t ReadUnsigned(Bytes bytes, uint64_t at, int width, bool littleEndian) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        uint32_t byte = bytes[at + (littleEndian ? width - 1 - i : i)];
        value = (value << 8) | byte;
    }
    return value;
}
uint16_t ReadU16(Bytes bytes, uint64_t at, bool littleEndian) {
    return static_cast<uint16_t>(ReadUnsigned(bytes, at, 2, littleEndian));
}
uint32_t ReadU32(Bytes bytes, uint64_t at, bool littleEndian) { return ReadUnsigned(bytes, at, 4, littleEndian); }

std::string CutShort(const char* chunk) {
    return std::string("the ") + chunk + " chunk is cut short by the end of the file";
}

// The AIFC types whose samples are plain numbers this reader decodes: big-endian
// integers ("NONE", "twos"), little-endian ones ("sowt", compared exactly) and
// 32-bit floats ("fl32"). Anything else is a codec, and reading its bytes as
// samples would play noise.
bool ReadableCompression(const std::string& type) {
    const Bytes code(reinterpret_cast<const uint8_t*>(type.data()), type.size());
    return IsCode(code, 0, "NONE") || IsCode(code, 0, "twos") || IsCode(code, 0, "fl32") || IsExactly(code, 0, "sowt");
}

std::string Printable(const std::string& code) {
    std::string out;
    for (char c : code) out += (c >= 0x20 && c < 0x7F && c != '"') ? c : '?';
    return out;
}

bool RateUsable(double rate) { return rate >= kMinRate && rate <= kMaxRate; }

double MaxSamples(int64_t rate) { return static_cast<double>(kMaxSeconds) * static_cast<double>(rate); }

std::string TooLong() { return "the sound lasts longer than " + std::to_string(kMaxSeconds / 60) + " minutes"; }

// A file still being copied has its header but not all its samples yet; playing
// what is there would put a cut-off ID on the air.
std::string CutOff(const char* chunk, uint64_t claimed, uint64_t held) {
    return std::string("the file is cut short: its ") + chunk + " chunk needs " + std::to_string(claimed) +
           " bytes but only " + std::to_string(held) + " are there (is it still being copied?)";
}

// Calls handle(chunk start, body start, length) for every chunk whose header
// lies inside the file; stops early when the handler returns false. Lengths
// are 32 bits and positions 64, so a lying length ends the walk, never wraps it.
// A tool writing to a pipe can't go back to fill in the length of its samples
// and leaves a placeholder there (0x7FFFF000, 0x7FFFFFFF, all ones, or for an
// AIFF 0x7F000008): such a chunk runs to the end of the file. Only a length
// that takes the chunk past the largest file this loader reads is taken for one;
// a length a real file could have is believed, so a file still being copied is
// still refused rather than played cut off.
bool IsPlaceholderLength(uint64_t body, uint32_t length) { return body + uint64_t{length} > kMaxFileBytes; }

template <typename Handler>
bool WalkChunks(Bytes bytes, bool littleEndian, Handler&& handle) {
    uint64_t position = 12;
    while (position + 8 <= bytes.size()) {
        uint32_t length = ReadU32(bytes, position + 4, littleEndian);
        if (!handle(position, position + 8, length)) return false;
        position += 8 + uint64_t{length} + (length & 1u);
    }
    return true;
}

double DecodeSample(const uint8_t* p, int bits, bool isFloat, bool littleEndian, bool unsignedBytes) {
    auto byteAt = [&](int i, int width) { return p[littleEndian ? i : width - 1 - i]; };  // i from the least significant
    switch (bits) {
        case 8:
            return unsignedBytes ? (p[0] - 128) / 128.0 : static_cast<int8_t>(p[0]) / 128.0;
        case 16:
            return static_cast<int16_t>(byteAt(0, 2) | byteAt(1, 2) << 8) / 32768.0;
        case 24: {
            int32_t v = byteAt(0, 3) | byteAt(1, 3) << 8 | byteAt(2, 3) << 16;
            if (v >= 0x800000) v -= 0x1000000;
            return v / 8388608.0;
        }
        default: {
            uint32_t u = uint32_t{byteAt(0, 4)} | uint32_t{byteAt(1, 4)} << 8 | uint32_t{byteAt(2, 4)} << 16 |
                         uint32_t{byteAt(3, 4)} << 24;
            if (isFloat) {
                float f;
                std::memcpy(&f, &u, sizeof f);
                return f;
            }
            return static_cast<int32_t>(u) / 2147483648.0;
        }
    }
}

std::optional<std::vector<float>> DecodeMP3(Bytes bytes, int64_t rate, std::string& error,
                                            platform::LibraryLoader& libraries) {
    if (!RateUsable(static_cast<double>(rate))) {
        error = "the requested sample rate is outside 1 to 1,000,000 Hz";
        return std::nullopt;
    }
    const double most = MaxSamples(rate);
    try {
        MP3Decoder decoder(libraries, rate);
        std::vector<float> samples;
        bool estimated = false;
        for (size_t at = 0; at < bytes.size(); at += kMP3Piece) {
            size_t n = std::min(kMP3Piece, bytes.size() - at);
            decoder.Feed(std::string_view(reinterpret_cast<const char*>(bytes.data() + at), n));
            std::vector<float> decoded = decoder.Read();
            if (!estimated && at + n >= kMP3Sample && !decoded.empty()) {
                estimated = true;
                const double perByte = static_cast<double>(samples.size() + decoded.size()) / static_cast<double>(at + n);
                // A little over the estimate, for a file whose bit rate varies.
                const double expected = perByte * static_cast<double>(bytes.size()) * 1.02 + static_cast<double>(rate);
                samples.reserve(static_cast<size_t>(std::min(expected, most + 1.0)));
            }
            samples.insert(samples.end(), decoded.begin(), decoded.end());
            if (static_cast<double>(samples.size()) > most) {
                error = TooLong();
                return std::nullopt;
            }
        }
        if (samples.empty()) {
            error = "no audio decoded from the MP3";
            return std::nullopt;
        }
        // The ID is held for the whole run: not with a quarter of it unused.
        if (samples.capacity() - samples.size() > samples.size() / 8) samples.shrink_to_fit();
        return samples;
    } catch (const UnsupportedOperation& e) {
        error = e.what();
        return std::nullopt;
    }
}

bool EndsWithMP3(const std::string& name) {
    constexpr std::string_view ending = ".mp3";
    if (name.size() < ending.size()) return false;
    for (size_t i = 0; i < ending.size(); ++i)
        if (Lower(static_cast<uint8_t>(name[name.size() - ending.size() + i])) != ending[i]) return false;
    return true;
}

std::string SystemMessage(int error) {
#ifdef _WIN32
    char text[256] = {};
    strerror_s(text, sizeof text, error);
#else
    const char* text = std::strerror(error);
#endif
    return "can't read the file (" + std::string(text) + ")";
}

std::string TooLarge() {
    return "the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB, too large for a sound";
}

// A pipe or a device would block the read, or never end it: only a regular
// file is read, and what a path is gets looked at without opening it.
std::string NotAFile(std::filesystem::file_type type) {
    using std::filesystem::file_type;
    const char* what = "something else";
    switch (type) {
        case file_type::directory: what = "a folder"; break;
        case file_type::fifo: what = "a named pipe"; break;
        case file_type::character:
        case file_type::block: what = "a device"; break;
        case file_type::socket: what = "a socket"; break;
        default: break;
    }
    return std::string("not a regular file but ") + what;
}

#ifdef _WIN32
using FileHandle = std::FILE*;
bool OpenRegular(const std::filesystem::path& file, FileHandle& f, uint64_t& size, std::string& error) {
    if (int failure = _wfopen_s(&f, file.c_str(), L"rb"); failure != 0) {
        error = SystemMessage(failure);
        return false;
    }
    std::error_code ec;
    size = std::filesystem::file_size(file, ec);
    if (ec) size = 0;
    return true;
}
// Bytes read, or -1 with errno set.
long long ReadSome(FileHandle f, uint8_t* into, size_t n) {
    size_t got = std::fread(into, 1, n, f);
    return got == 0 && std::ferror(f) ? -1 : static_cast<long long>(got);
}
void CloseFile(FileHandle f) { std::fclose(f); }
#else
using FileHandle = int;
bool OpenRegular(const std::filesystem::path& file, FileHandle& fd, uint64_t& size, std::string& error) {
    // Not blocking: should a pipe have taken the file's place since it was
    // looked at, opening it must not wait for a writer.
    fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = SystemMessage(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = SystemMessage(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISFIFO(st.st_mode)  ? NotAFile(std::filesystem::file_type::fifo)
                : S_ISDIR(st.st_mode) ? NotAFile(std::filesystem::file_type::directory)
                                      : NotAFile(std::filesystem::file_type::character);
        ::close(fd);
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}
long long ReadSome(FileHandle fd, uint8_t* into, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, into, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}
void CloseFile(FileHandle fd) { ::close(fd); }
#endif

bool ReadWholeFile(const std::filesystem::path& file, std::vector<uint8_t>& bytes, std::string& error) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    if (ec) {
        error = "can't read the file (" + ec.message() + ")";
        return false;
    }
    if (status.type() != std::filesystem::file_type::regular) {
        error = NotAFile(status.type());
        return false;
    }
    FileHandle f{};
    uint64_t size = 0;
    if (!OpenRegular(file, f, size, error)) return false;
    if (size > kMaxFileBytes) {
        CloseFile(f);
        error = TooLarge();
        return false;
    }
    bytes.reserve(static_cast<size_t>(size) + 1);
    // The file may still be growing, so the bound is kept while reading too.
    bool ok = true;
    for (;;) {
        size_t have = bytes.size();
        bytes.resize(have + kReadPiece);
        long long got = ReadSome(f, bytes.data() + have, kReadPiece);
        if (got < 0) {
            bytes.resize(have);
            error = SystemMessage(errno);
            ok = false;
            break;
        }
        bytes.resize(have + static_cast<size_t>(got));
        if (bytes.size() > kMaxFileBytes) {
            error = TooLarge();
            ok = false;
            break;
        }
        if (got == 0) break;
    }
    CloseFile(f);
    return ok;
}

}  // namespace

std::optional<std::vector<float>> LoadSound(const std::filesystem::path& file, int64_t rate, std::string& error,
                                            platform::LibraryLoader& libraries) {
    error.clear();
    std::error_code ec;
    if (file.empty() || !std::filesystem::exists(file, ec)) {
        error = "file not found";
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(file, bytes, error)) return std::nullopt;
    std::u8string name = file.filename().u8string();
    return LoadSoundBytes(bytes, std::string(name.begin(), name.end()), rate, error, libraries);
}

std::optional<std::vector<float>> LoadSoundBytes(std::span<const uint8_t> bytes, const std::string& fileName,
                                                 int64_t rate, std::string& error,
                                                 platform::LibraryLoader& libraries) {
    error.clear();
    if (bytes.size() < 12) {
        error = "the file is empty";
        return std::nullopt;
    }
    // The content decides before the name does.
    if (IsCode(bytes, 0, "RIFF")) return LoadWAV(bytes, rate, error);
    if (IsCode(bytes, 0, "FORM")) return LoadAIFF(bytes, rate, error);
    if (EndsWithMP3(fileName)) return DecodeMP3(bytes, rate, error, libraries);
    error = "not a WAV, AIFF or MP3 file";
    return std::nullopt;
}

std::optional<std::vector<float>> LoadWAV(std::span<const uint8_t> bytes, int64_t rate, std::string& error) {
    constexpr bool little = true;
    if (!IsCode(bytes, 8, "WAVE")) {
        error = "not a WAV file";
        return std::nullopt;
    }
    uint32_t tag = 0, channels = 0, sourceRate = 0, bits = 0;
    uint64_t dataOffset = 0, dataLength = 0, dataClaimed = 0;
    bool walked = WalkChunks(bytes, little, [&](uint64_t chunk, uint64_t body, uint32_t length) {
        if (IsCode(bytes, chunk, "fmt ")) {
            if (!Inside(bytes, body, 16)) {
                error = CutShort("fmt");
                return false;
            }
            tag = ReadU16(bytes, body, little);
            channels = ReadU16(bytes, body + 2, little);
            sourceRate = ReadU32(bytes, body + 4, little);
            bits = ReadU16(bytes, body + 14, little);
            if (tag == 0xFFFE && length >= 26) {
                if (!Inside(bytes, body + 24, 2)) {
                    error = CutShort("fmt");
                    return false;
                }
                tag = ReadU16(bytes, body + 24, little);
            }
        } else if (IsCode(bytes, chunk, "data")) {
            dataOffset = body;
            dataLength = std::min<uint64_t>(length, bytes.size() - body);
            dataClaimed = IsPlaceholderLength(body, length) ? dataLength : length;
        }
        return true;
    });
    if (!walked) return std::nullopt;
    if (tag != 1 && tag != 3) {
        error = "only PCM WAV files are supported (format " + std::to_string(tag) + ")";
        return std::nullopt;
    }
    if (channels == 0 || dataLength == 0 || sourceRate == 0) {
        error = "the WAV file has no usable audio";
        return std::nullopt;
    }
    if (dataClaimed > dataLength) {
        error = CutOff("data", dataClaimed, dataLength);
        return std::nullopt;
    }
    return DecodePCM(bytes, dataOffset, dataLength, static_cast<int>(channels), static_cast<int>(bits), tag == 3,
                     little, /*unsignedBytes=*/true, sourceRate, rate, error);
}

std::optional<std::vector<float>> LoadAIFF(std::span<const uint8_t> bytes, int64_t rate, std::string& error) {
    constexpr bool little = false;
    const bool aifc = IsCode(bytes, 8, "AIFC");
    if (!aifc && !IsCode(bytes, 8, "AIFF")) {
        error = "not an AIFF file";
        return std::nullopt;
    }
    int channels = 0, bits = 0;
    double sourceRate = 0.0;
    int64_t dataOffset = 0, dataLength = 0, dataClaimed = 0;
    bool isFloat = false, littleEndian = false;
    std::string compression;  // the last one an AIFC names
    const int64_t size = static_cast<int64_t>(bytes.size());
    bool walked = WalkChunks(bytes, little, [&](uint64_t chunk, uint64_t body, uint32_t length) {
        if (IsCode(bytes, chunk, "COMM")) {
            if (!Inside(bytes, body, 18)) {
                error = CutShort("COMM");
                return false;
            }
            channels = static_cast<int16_t>(ReadU16(bytes, body, little));
            bits = static_cast<int16_t>(ReadU16(bytes, body + 6, little));
            sourceRate = ReadExtended(bytes, body + 8);
            if (aifc && length >= 22) {
                if (!Inside(bytes, body + 18, 4)) {
                    error = CutShort("COMM");
                    return false;
                }
                if (IsCode(bytes, body + 18, "fl32")) isFloat = true;
                if (IsExactly(bytes, body + 18, "sowt")) littleEndian = true;
                compression.assign(reinterpret_cast<const char*>(bytes.data() + body + 18), 4);
            }
        } else if (IsCode(bytes, chunk, "SSND")) {
            if (!Inside(bytes, body, 4)) {
                error = CutShort("SSND");
                return false;
            }
            // Both are below 2^33: no overflow, and a skip beyond the chunk or
            // the file comes out as a length below 1.
            int64_t skip = ReadU32(bytes, body, little);
            dataOffset = static_cast<int64_t>(body) + 8 + skip;
            dataClaimed = int64_t{length} - skip - 8;
            dataLength = std::min<int64_t>(dataClaimed, size - dataOffset);
            if (IsPlaceholderLength(body, length)) dataClaimed = dataLength;
        }
        return true;
    });
    if (!walked) return std::nullopt;
    if (!compression.empty() && !ReadableCompression(compression)) {
        error = "compressed AIFC audio isn't supported (compression type \"" + Printable(compression) + "\")";
        return std::nullopt;
    }
    if (channels < 1 || dataLength < 1 || !(sourceRate > 0.0)) {
        error = "the AIFF file has no usable audio";
        return std::nullopt;
    }
    if (dataClaimed > dataLength) {
        error = CutOff("SSND", static_cast<uint64_t>(dataClaimed), static_cast<uint64_t>(dataLength));
        return std::nullopt;
    }
    // Every 8-bit AIFF sample is signed, "sowt" ones included.
    return DecodePCM(bytes, static_cast<size_t>(dataOffset), static_cast<size_t>(dataLength), channels, bits,
                     isFloat, littleEndian, /*unsignedBytes=*/false, sourceRate, rate, error);
}

double ReadExtended(std::span<const uint8_t> bytes, size_t offset) {
    if (!Inside(bytes, offset, 10)) return 0.0;
    int exponent = (bytes[offset] & 0x7F) << 8 | bytes[offset + 1];
    uint32_t hi = ReadU32(bytes, offset + 2, false);
    uint32_t lo = ReadU32(bytes, offset + 6, false);
    if (exponent == 0 && hi == 0 && lo == 0) return 0.0;
    // ldexp saturates to infinity or zero where the exponent runs out of range.
    return std::ldexp(hi * 4294967296.0 + lo, exponent - 16383 - 63);
}

std::optional<std::vector<float>> DecodePCM(std::span<const uint8_t> bytes, size_t offset, size_t byteCount,
                                            int channels, int bits, bool isFloat, bool littleEndian,
                                            bool unsignedBytes, double sourceRate, int64_t targetRate,
                                            std::string& error) {
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        error = std::to_string(bits) + "-bit audio isn't supported";
        return std::nullopt;
    }
    if (channels < 1) {
        error = "the sound has no channels";
        return std::nullopt;
    }
    if (!RateUsable(sourceRate)) {
        error = "the sample rate is outside 1 to 1,000,000 Hz";
        return std::nullopt;
    }
    if (!RateUsable(static_cast<double>(targetRate))) {
        error = "the requested sample rate is outside 1 to 1,000,000 Hz";
        return std::nullopt;
    }
    // Callers keep the samples inside the bytes; this keeps it so for any caller.
    offset = std::min(offset, bytes.size());
    byteCount = std::min(byteCount, bytes.size() - offset);

    const size_t width = static_cast<size_t>(bits / 8);
    const size_t frameSize = static_cast<size_t>(channels) * width;
    const size_t frames = byteCount / frameSize;
    const bool resample = std::fabs(sourceRate - static_cast<double>(targetRate)) > 0.5;
    const double length =
        resample ? std::floor(static_cast<double>(targetRate) * static_cast<double>(frames) / sourceRate)
                 : static_cast<double>(frames);
    if (length > MaxSamples(targetRate)) {
        error = TooLong();
        return std::nullopt;
    }
    // An empty ID would replace a good one with nothing.
    if (length < 1.0) {
        error = "the sound is too short: it holds no whole sample at " + std::to_string(targetRate) + " Hz";
        return std::nullopt;
    }

    std::vector<float> output(frames);
    const uint8_t* data = bytes.data() + offset;
    for (size_t i = 0; i < frames; ++i) {
        const uint8_t* frame = data + frameSize * i;
        double sum = 0.0;
        for (size_t j = 0; j < static_cast<size_t>(channels); ++j)
            sum += DecodeSample(frame + width * j, bits, isFloat, littleEndian, unsignedBytes);
        // Only float data can hold these; one would reach the sound card at every cue.
        if (!std::isfinite(sum)) {
            error = "the file holds samples that are not numbers (NaN or infinity)";
            return std::nullopt;
        }
        output[i] = static_cast<float>(sum / channels);
    }
    if (resample) return Resample(output, sourceRate, targetRate);
    return output;
}

std::vector<float> Resample(const std::vector<float>& samples, double sourceRate, int64_t targetRate) {
    const size_t n = samples.size();
    if (n == 0 || !(sourceRate > 0.0) || targetRate <= 0) return {};
    const int64_t count = static_cast<int64_t>(n);
    // The product is exact in 64 bits for every sound this program handles;
    // only beyond that is it formed in floating point.
    const double product = count <= std::numeric_limits<int64_t>::max() / targetRate
                               ? static_cast<double>(targetRate * count)
                               : static_cast<double>(targetRate) * static_cast<double>(count);
    const double length = std::floor(product / sourceRate);
    if (!(length <= static_cast<double>(std::vector<float>().max_size()))) return {};

    std::vector<float> output(static_cast<size_t>(length));
    const double step = sourceRate / static_cast<double>(targetRate);
    for (size_t i = 0; i < output.size(); ++i) {
        const double p = static_cast<double>(i) * step;
        const size_t j = static_cast<size_t>(p);
        if (j + 1 >= n) {
            output[i] = samples[n - 1];  // the end of the input is held
            continue;
        }
        const double a = samples[j], b = samples[j + 1];
        output[i] = static_cast<float>(a + (b - a) * (p - static_cast<double>(j)));
    }
    return output;
}

}  // namespace engine::SoundFiles
