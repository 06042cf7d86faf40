/*
 * Wraps the operating system's dynamic loader behind SharedLibrary: Open loads a named file and
 * returns an object that owns the native handle, resolves symbols through it and unloads it when
 * destroyed. The _WIN32 setting at compile time chooses which wrapper is built, and a load that
 * fails yields nullptr.
 */
#include "SystemLibraryLoader.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace platform {

namespace {

#ifdef _WIN32

class WindowsLibrary final : public SharedLibrary {
public:
    explicit WindowsLibrary(HMODULE module) : mModule(module) {}
    ~WindowsLibrary() override { FreeLibrary(mModule); }
    // Copies are deleted because each copy would free the same module in its destructor.
    WindowsLibrary(const WindowsLibrary&) = delete;
    WindowsLibrary& operator=(const WindowsLibrary&) = delete;

    void* Symbol(const std::string& name) override {
        return reinterpret_cast<void*>(GetProcAddress(mModule, name.c_str()));
    }

private:
    HMODULE mModule;
};

std::wstring Widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    // The first pass sizes the result in UTF-16 units, and the second fills a string of that size.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

#else

class PosixLibrary final : public SharedLibrary {
public:
    explicit PosixLibrary(void* handle) : mHandle(handle) {}
    ~PosixLibrary() override { dlclose(mHandle); }
    PosixLibrary(const PosixLibrary&) = delete;
    PosixLibrary& operator=(const PosixLibrary&) = delete;

    void* Symbol(const std::string& name) override { return dlsym(mHandle, name.c_str()); }

private:
    void* mHandle;
};

#endif

}  // namespace

std::unique_ptr<SharedLibrary> SystemLibraryLoader::Open(const std::string& fileName) {
    if (fileName.empty()) return nullptr;  // an empty name would hand back the program itself
#ifdef _WIN32
    // The wide call keeps any non-ASCII characters of the UTF-8 name intact.
    HMODULE module = LoadLibraryW(Widen(fileName).c_str());
    if (!module) return nullptr;
    return std::make_unique<WindowsLibrary>(module);
#else
    // RTLD_LOCAL keeps the library's symbols out of the way of everything loaded later.
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    return std::make_unique<PosixLibrary>(handle);
#endif
}

}  // namespace platform
