#pragma once

// A stand-in for libmpg123 that a FakeLibraryLoader can serve, for engine
// tests that need decoded audio without MP3 encoding: its "codec" passes raw
// 32-bit float bytes straight through. A test can make it decode nothing, or
// make mpg123_new fail.

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeLibraries.h"

namespace fakes {

class FakeMpg123 {
public:
    // Registers the functions under `fileName` in `loader` and makes this the
    // instance the C entry points talk to (one at a time per test).
    FakeMpg123(FakeLibraryLoader& loader, const std::string& fileName) {
        current() = this;
        auto& s = loader.libraries[fileName].symbols;
        s["mpg123_init"] = reinterpret_cast<void*>(&Init);
        s["mpg123_new"] = reinterpret_cast<void*>(&New);
        s["mpg123_param"] = reinterpret_cast<void*>(&Param);
        s["mpg123_format_none"] = reinterpret_cast<void*>(&FormatNone);
        s["mpg123_format"] = reinterpret_cast<void*>(&Format);
        s["mpg123_open_feed"] = reinterpret_cast<void*>(&OpenFeed);
        s["mpg123_feed"] = reinterpret_cast<void*>(&Feed);
        s["mpg123_read"] = reinterpret_cast<void*>(&Read);
        s["mpg123_delete"] = reinterpret_cast<void*>(&Delete);
    }
    ~FakeMpg123() {
        if (current() == this) current() = nullptr;
    }
    FakeMpg123(const FakeMpg123&) = delete;
    FakeMpg123& operator=(const FakeMpg123&) = delete;

    bool decodeNothing = false;  // swallow every byte fed, as with garbage
    bool failNew = false;        // mpg123_new returns null with error 7
    int handlesAlive = 0;
    std::vector<std::string> calls;  // function names, in call order
    bool recordCalls = true;

private:
    struct Handle {
        std::string pending;
    };

    static FakeMpg123*& current() {
        static FakeMpg123* instance = nullptr;
        return instance;
    }
    static void Note(const char* name) {
        if (current() && current()->recordCalls) current()->calls.push_back(name);
    }

    static int Init() {
        Note("mpg123_init");
        return 0;
    }
    static void* New(const char*, int* error) {
        Note("mpg123_new");
        if (!current() || current()->failNew) {
            if (error) *error = 7;
            return nullptr;
        }
        ++current()->handlesAlive;
        if (error) *error = 0;
        return new Handle;
    }
    static int Param(void*, int, long, double) {
        Note("mpg123_param");
        return 0;
    }
    static int FormatNone(void*) {
        Note("mpg123_format_none");
        return 0;
    }
    static int Format(void*, long, int, int) {
        Note("mpg123_format");
        return 0;
    }
    static int OpenFeed(void*) {
        Note("mpg123_open_feed");
        return 0;
    }
    static int Feed(void* h, const unsigned char* in, size_t size) {
        Note("mpg123_feed");
        if (!current() || !current()->decodeNothing)
            static_cast<Handle*>(h)->pending.append(reinterpret_cast<const char*>(in), size);
        return 0;
    }
    static int Read(void* h, void* out, size_t size, size_t* done) {
        auto* handle = static_cast<Handle*>(h);
        const size_t n = std::min(handle->pending.size(), size) / 4 * 4;
        std::memcpy(out, handle->pending.data(), n);
        handle->pending.erase(0, n);
        *done = n;
        return n > 0 ? 0 : -10;  // MPG123_OK, or MPG123_NEED_MORE
    }
    static void Delete(void* h) {
        Note("mpg123_delete");
        if (current()) --current()->handlesAlive;
        delete static_cast<Handle*>(h);
    }
};

// Raw float bytes for the fake codec.
inline std::string FloatBytes(const std::vector<float>& samples) {
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

}  // namespace fakes
