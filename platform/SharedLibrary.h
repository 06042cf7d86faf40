#pragma once

#include <memory>
#include <string>

namespace platform {

// A shared library loaded at run time. The library stays loaded while the
// object lives.
class SharedLibrary {
public:
    virtual ~SharedLibrary() = default;
    // The address of an exported symbol, or nullptr when it has none by that name.
    virtual void* Symbol(const std::string& name) = 0;
};

class LibraryLoader {
public:
    virtual ~LibraryLoader() = default;
    // nullptr when the file cannot be loaded.
    virtual std::unique_ptr<SharedLibrary> Open(const std::string& fileName) = 0;
};

}  // namespace platform
