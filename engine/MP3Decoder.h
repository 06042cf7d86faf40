#pragma once

// MP3 bytes in, mono 32-bit float samples at a chosen rate out, through
// libmpg123 in feed mode. The library is loaded when a decoder is made, by file
// name, and bound function by function: the program runs without it and then
// merely cannot decode.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/SharedLibrary.h"

namespace engine {

// Raised when decoding is impossible; carries the message the caller shows.
class UnsupportedOperation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The library is missing or lacks a function: no later attempt will do better.
class LibraryUnavailable : public UnsupportedOperation {
public:
    using UnsupportedOperation::UnsupportedOperation;
};

class MP3Decoder {
public:
    // The file the library is loaded from on this platform.
    static const char* LibraryFileName();
    // True when "mpg123_new" can be loaded from LibraryFileName().
    static bool IsAvailable(platform::LibraryLoader& libraries);

    // Throws LibraryUnavailable when the library is missing or incomplete, and
    // UnsupportedOperation when it refuses to make a decoder for `rate`.
    MP3Decoder(platform::LibraryLoader& libraries, int64_t rate);
    ~MP3Decoder();
    MP3Decoder(const MP3Decoder&) = delete;
    MP3Decoder& operator=(const MP3Decoder&) = delete;

    void Feed(std::string_view data);
    // Everything the bytes fed so far decode to; empty when nothing was decoded.
    // Decoding goes on past bytes the library cannot use (junk in the stream),
    // for a number of fruitless tries bounded by the bytes fed before.
    std::vector<float> Read();
    // The same in pieces, without a buffer of its own: decodes into `out` what
    // the bytes fed so far yield, up to its size, and gives the number of
    // samples written; 0 once there is no more until the next Feed.
    size_t ReadInto(std::span<float> out);

    // The last result of mpg123_read that was neither success nor a message
    // code; 0 until one occurs, never cleared.
    int64_t LastError = 0;

    // libmpg123's decoder; only the library knows what is inside. Named here
    // so that code standing in for the library can share the prototypes.
    struct Handle;

private:

    // The library's functions, with its published prototypes.
    struct Functions {
        int (*init)() = nullptr;
        Handle* (*create)(const char* decoder, int* error) = nullptr;
        int (*param)(Handle* mh, int type, long value, double fvalue) = nullptr;
        int (*formatNone)(Handle* mh) = nullptr;
        int (*format)(Handle* mh, long rate, int channels, int encodings) = nullptr;
        int (*openFeed)(Handle* mh) = nullptr;
        int (*feed)(Handle* mh, const unsigned char* in, size_t size) = nullptr;
        int (*read)(Handle* mh, void* outmemory, size_t outmemsize, size_t* done) = nullptr;
        void (*destroy)(Handle* mh) = nullptr;
    };

    // Declared in this order so that a constructor that fails after the
    // library made its decoder still deletes it, while the library is loaded.
    std::unique_ptr<platform::SharedLibrary> mLibrary;
    Functions mApi;
    std::unique_ptr<Handle, void (*)(Handle*)> mHandle{nullptr, nullptr};
    std::vector<float> mOutBuf;  // Read's
    bool mDrained = false;       // the library needs more bytes before it can yield more

    // After an error libmpg123 has dropped the bytes it could not use (up to
    // its resync limit, 1 KB, per call), so calling again goes on past junk in
    // the stream. Each call that yields no sample spends a step of a budget
    // that Feed sets in proportion to the bytes fed: enough to cross junk four
    // times over, yet a library stuck on one error cannot keep a read spinning.
    static constexpr int64_t kFreeSteps = 16;
    static constexpr int64_t kBytesPerStep = 256;
    int64_t mSteps = kFreeSteps;
};

}  // namespace engine
