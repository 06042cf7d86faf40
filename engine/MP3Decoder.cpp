/*
 * Turns MP3 bytes into mono float samples through libmpg123, whose functions are looked up at run
 * time. The constructor opens the library, binds every function it uses, makes a decoder and fixes
 * its output to one format before opening feed mode. Feed hands bytes to the library and resets
 * the retry budget. ReadInto calls mpg123_read until it gets samples, the library asks for more
 * bytes, or the budget runs out. Read gathers ReadInto's output in chunks through mOutBuf.
 */
#include "MP3Decoder.h"

#include <algorithm>
#include <string>

namespace engine {

namespace {

// libmpg123's parameter, flag, format and result numbers.
constexpr int kAddFlags = 2;            // MPG123_ADD_FLAGS
constexpr int kForceRate = 3;           // MPG123_FORCE_RATE
constexpr long kMonoMixQuiet = 0x24;    // MPG123_MONO_MIX | MPG123_QUIET
constexpr int kMono = 1;                // MPG123_MONO
constexpr int kFloat32 = 0x200;         // MPG123_ENC_FLOAT_32
constexpr int kOk = 0;                  // MPG123_OK
constexpr int kNeedMore = -10;          // MPG123_NEED_MORE
constexpr int kNewFormat = -11;         // MPG123_NEW_FORMAT
constexpr int kDone = -12;              // MPG123_DONE
// Read's chunk is 65536 bytes, that is 16384 four-byte floats per ReadInto call.
constexpr size_t kOutBufSamples = 65536 / sizeof(float);

std::string LoadFailure() {
    return std::string("libmpg123 could not be loaded (") + MP3Decoder::LibraryFileName() + ")";
}

template <typename Function>
void Bind(platform::SharedLibrary& library, const char* name, Function& function) {
    // The untyped symbol address is cast to the exact prototype held in Functions.
    function = reinterpret_cast<Function>(library.Symbol(name));
    // A library without one of these would crash the first call through it;
    // better to say so now, while the caller can still show why.
    if (!function)
        throw LibraryUnavailable(std::string(name) + " could not be found in libmpg123 (" +
                                   MP3Decoder::LibraryFileName() + ")");
}

}  // namespace

const char* MP3Decoder::LibraryFileName() {
#ifdef _WIN32
    return "libmpg123-0.dll";
#else
    return "libmpg123.so.0";
#endif
}

bool MP3Decoder::IsAvailable(platform::LibraryLoader& libraries) {
    auto library = libraries.Open(LibraryFileName());
    return library && library->Symbol("mpg123_new");
}

MP3Decoder::MP3Decoder(platform::LibraryLoader& libraries, int64_t rate) {
    mLibrary = libraries.Open(LibraryFileName());
    // Checked before binding, so a library that is missing altogether is reported by file name
    // rather than by its first missing function.
    if (!mLibrary || !mLibrary->Symbol("mpg123_new")) throw LibraryUnavailable(LoadFailure());

    Bind(*mLibrary, "mpg123_init", mApi.init);
    Bind(*mLibrary, "mpg123_new", mApi.create);
    Bind(*mLibrary, "mpg123_param", mApi.param);
    Bind(*mLibrary, "mpg123_format_none", mApi.formatNone);
    Bind(*mLibrary, "mpg123_format", mApi.format);
    Bind(*mLibrary, "mpg123_open_feed", mApi.openFeed);
    Bind(*mLibrary, "mpg123_feed", mApi.feed);
    Bind(*mLibrary, "mpg123_read", mApi.read);
    Bind(*mLibrary, "mpg123_delete", mApi.destroy);

    mApi.init();
    int error = 0;
    // The deleter is mpg123_delete, so destroying mHandle frees the decoder through the library
    // itself.
    mHandle = {mApi.create(nullptr, &error), mApi.destroy};
    if (!mHandle) throw UnsupportedOperation("mpg123_new failed (" + std::to_string(error) + ")");

    Handle* mh = mHandle.get();
    mApi.param(mh, kAddFlags, kMonoMixQuiet, 0.0);
    mApi.param(mh, kForceRate, static_cast<long>(rate), 0.0);
    // Clears every output format first, then allows only mono float32 at `rate`, so every sample
    // read has that one layout.
    mApi.formatNone(mh);
    mApi.format(mh, static_cast<long>(rate), kMono, kFloat32);
    if (mApi.openFeed(mh) != 0) throw UnsupportedOperation("mpg123_open_feed failed");

    mOutBuf.resize(kOutBufSamples);
}

MP3Decoder::~MP3Decoder() = default;

void MP3Decoder::Feed(std::string_view data) {
    if (!mHandle || data.empty()) return;
    mApi.feed(mHandle.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // The budget is replaced, not added to: feeding 1000 bytes gives 16 + 1000/256 = 19 fruitless
    // tries. Clearing mDrained lets ReadInto read again.
    mSteps = kFreeSteps + int64_t(data.size()) / kBytesPerStep;
    mDrained = false;
}

std::vector<float> MP3Decoder::Read() {
    std::vector<float> samples;
    // Clearing mDrained means Read always makes at least one read, even after a ReadInto that
    // ended drained.
    mDrained = false;
    while (const size_t n = ReadInto(mOutBuf)) samples.insert(samples.end(), mOutBuf.begin(), mOutBuf.begin() + ptrdiff_t(n));
    return samples;
}

size_t MP3Decoder::ReadInto(std::span<float> out) {
    if (!mHandle || mDrained || out.empty()) return 0;
    for (;;) {
        size_t done = 0;
        const int result = mApi.read(mHandle.get(), out.data(), out.size_bytes(), &done);
        // The library writes whole samples; a stray byte is no sample.
        done = std::min(done, out.size_bytes()) / sizeof(float);
        // The samples written together with need-more or done are still returned, and reading then
        // stops until the next Feed.
        if (result == kNeedMore || result == kDone) {
            mDrained = true;
            return done;
        }
        // Format-change and success codes are not errors. Any other failure is recorded, and the
        // loop tries again past the junk.
        if (result != kOk && result != kNewFormat) LastError = result;
        if (done > 0) return done;
        // With the budget spent it returns 0 without setting mDrained, so each later call still
        // makes one read.
        if (mSteps == 0) return 0;
        --mSteps;
    }
}

}  // namespace engine
