#pragma once

// Builds RIFF/WAVE and AIFF/AIFC files byte by byte, so a test can make the
// exact file it needs, including broken ones: any chunk, any declared length,
// with or without its pad byte.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace support {

using ByteVector = std::vector<uint8_t>;

inline void PutUnsigned(ByteVector& out, uint64_t value, int width, bool littleEndian) {
    for (int i = 0; i < width; ++i) {
        int shift = 8 * (littleEndian ? i : width - 1 - i);
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

inline void PutText(ByteVector& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

inline void PutBytes(ByteVector& out, const ByteVector& more) { out.insert(out.end(), more.begin(), more.end()); }

// The 80-bit big-endian extended float an AIFF keeps its sample rate in.
inline ByteVector Extended(double value) {
    ByteVector out;
    if (value == 0.0) return ByteVector(10, 0);
    int exponent = 0;
    double fraction = std::frexp(value, &exponent);  // value = fraction * 2^exponent, 0.5 <= fraction < 1
    uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 64));
    PutUnsigned(out, static_cast<uint64_t>(exponent - 1 + 16383), 2, false);
    PutUnsigned(out, mantissa, 8, false);
    return out;
}

// A RIFF or FORM container and its chunks, in order.
class ChunkFile {
public:
    static ChunkFile Riff(const std::string& form = "WAVE") { return ChunkFile("RIFF", form, true); }
    static ChunkFile Form(const std::string& form = "AIFF") { return ChunkFile("FORM", form, false); }

    bool littleEndian() const { return mLittle; }

    // `declared` replaces the true body length in the chunk header; `pad` adds
    // the pad byte after an odd body.
    ChunkFile& Chunk(const std::string& id, const ByteVector& body, std::optional<uint32_t> declared = {},
                     bool pad = true) {
        PutText(mBody, id);
        PutUnsigned(mBody, declared.value_or(static_cast<uint32_t>(body.size())), 4, mLittle);
        PutBytes(mBody, body);
        if (pad && body.size() % 2) mBody.push_back(0);
        return *this;
    }
    // Bytes that belong to no chunk, such as a header cut off by the end of the file.
    ChunkFile& Raw(const ByteVector& bytes) {
        PutBytes(mBody, bytes);
        return *this;
    }

    // Replaces the true RIFF or FORM size, as a writer to a pipe leaves it.
    ChunkFile& DeclaredSize(uint32_t size) {
        mDeclaredSize = size;
        return *this;
    }

    ByteVector Bytes() const {
        ByteVector out;
        PutText(out, mMagic);
        PutUnsigned(out, mDeclaredSize.value_or(static_cast<uint32_t>(mBody.size() + 4)), 4, mLittle);
        PutText(out, mForm);
        PutBytes(out, mBody);
        return out;
    }

private:
    ChunkFile(std::string magic, std::string form, bool little)
        : mMagic(std::move(magic)), mForm(std::move(form)), mLittle(little) {}

    std::string mMagic, mForm;
    bool mLittle;
    std::optional<uint32_t> mDeclaredSize;
    ByteVector mBody;
};

// Samples written as `bits`-bit integers (or 32-bit floats), interleaved as given.
inline ByteVector Samples(const std::vector<double>& values, int bits, bool littleEndian, bool isFloat = false) {
    ByteVector out;
    for (double v : values) {
        if (isFloat) {
            float f = static_cast<float>(v);
            uint32_t u;
            std::memcpy(&u, &f, 4);
            PutUnsigned(out, u, 4, littleEndian);
            continue;
        }
        double scale = std::ldexp(1.0, bits - 1);
        int64_t i = static_cast<int64_t>(std::lround(v * scale));
        if (i >= static_cast<int64_t>(scale)) i = static_cast<int64_t>(scale) - 1;
        if (bits == 8 && littleEndian) i += 128;  // 8-bit little-endian data is unsigned
        PutUnsigned(out, static_cast<uint64_t>(i), bits / 8, littleEndian);
    }
    return out;
}

// A "fmt " body: the 16 bytes every WAV has, plus the extensible part when
// `subFormat` is given (then 40 bytes, or `extensibleLength` of them).
inline ByteVector WavFormat(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                            std::optional<uint16_t> subFormat = {}, size_t extensibleLength = 40) {
    ByteVector out;
    PutUnsigned(out, tag, 2, true);
    PutUnsigned(out, channels, 2, true);
    PutUnsigned(out, rate, 4, true);
    PutUnsigned(out, uint64_t{rate} * channels * bits / 8, 4, true);
    PutUnsigned(out, channels * bits / 8, 2, true);
    PutUnsigned(out, bits, 2, true);
    if (subFormat) {
        PutUnsigned(out, 22, 2, true);               // size of the extension
        PutUnsigned(out, bits, 2, true);             // valid bits
        PutUnsigned(out, 0, 4, true);                // channel mask
        PutUnsigned(out, *subFormat, 2, true);       // the sub-format's first 16 bits
        PutText(out, std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14));
        out.resize(extensibleLength);
    }
    return out;
}

inline ByteVector Wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const ByteVector& data) {
    return ChunkFile::Riff().Chunk("fmt ", WavFormat(tag, channels, rate, bits)).Chunk("data", data).Bytes();
}

// A "COMM" body; the compression type makes it an AIFC one.
inline ByteVector AiffCommon(int16_t channels, uint32_t frames, int16_t bits, double rate,
                             const std::string& compression = "") {
    ByteVector out;
    PutUnsigned(out, static_cast<uint16_t>(channels), 2, false);
    PutUnsigned(out, frames, 4, false);
    PutUnsigned(out, static_cast<uint16_t>(bits), 2, false);
    PutBytes(out, Extended(rate));
    if (!compression.empty()) {
        PutText(out, compression);
        PutText(out, std::string("\x00\x00", 2));  // an empty name, padded
    }
    return out;
}

// An "SSND" body: offset, block size, `offset` skipped bytes, the samples.
inline ByteVector AiffSound(const ByteVector& samples, uint32_t offset = 0) {
    ByteVector out;
    PutUnsigned(out, offset, 4, false);
    PutUnsigned(out, 0, 4, false);
    out.resize(out.size() + offset, 0xEE);
    PutBytes(out, samples);
    return out;
}

inline ByteVector Aiff(int16_t channels, int16_t bits, double rate, const ByteVector& samples,
                       const std::string& form = "AIFF", const std::string& compression = "") {
    const int frameSize = channels * (bits / 8);  // broken files may declare none
    uint32_t frames = frameSize > 0 ? static_cast<uint32_t>(samples.size() / frameSize) : 0;
    return ChunkFile::Form(form)
        .Chunk("COMM", AiffCommon(channels, frames, bits, rate, compression))
        .Chunk("SSND", AiffSound(samples))
        .Bytes();
}

}  // namespace support
