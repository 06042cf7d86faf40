#pragma once

#include <memory>
#include <string>

#include "SharedLibrary.h"

namespace platform {

// Loads libraries through the operating system's own loader (dlopen on Linux,
// LoadLibraryW on Windows), searching where the system searches.
class SystemLibraryLoader final : public LibraryLoader {
public:
    std::unique_ptr<SharedLibrary> Open(const std::string& fileName) override;
};

}  // namespace platform
