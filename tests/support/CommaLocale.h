#pragma once

// A locale whose decimal mark is a comma, for the C library and for Qt, as a
// German operator's machine has it. When the system has none installed, one
// is compiled from the system's locale sources into a scratch folder and
// reached through LOCPATH (the `locales` package provides the sources).

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace support {

// The name to give setlocale() or LC_ALL, with LOCPATH set if that was needed;
// empty when no comma locale can be had. Leaves the process's locale as it was.
inline std::string CommaLocaleName() {
    static const std::string name = [] {
        const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
        const auto hasComma = [&saved](const char* candidate) {
            const bool ok = std::setlocale(LC_NUMERIC, candidate) && std::localeconv()->decimal_point[0] == ',';
            std::setlocale(LC_NUMERIC, saved.c_str());
            return ok;
        };
        for (const char* candidate : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
            if (hasComma(candidate)) return std::string(candidate);
        }
        // Removed when the program ends (glibc keeps what it loaded mapped).
        static struct Scratch {
            std::filesystem::path folder;
            ~Scratch() {
                std::error_code ignored;
                if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
            }
        } scratch;
        std::error_code ec;
        scratch.folder = std::filesystem::temp_directory_path(ec) / ("dz-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(scratch.folder, ec);
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + (scratch.folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        if (ec || std::system(command.c_str()) != 0) return std::string();
        ::setenv("LOCPATH", scratch.folder.c_str(), 1);
        return hasComma("de_DE.UTF-8") ? std::string("de_DE.UTF-8") : std::string();
    }();
    return name;
}

// Sets the C library's whole locale to the comma locale for as long as it lives.
class CommaLocale {
public:
    CommaLocale() : mSaved(std::setlocale(LC_ALL, nullptr)) {
        const std::string name = CommaLocaleName();
        active = !name.empty() && std::setlocale(LC_ALL, name.c_str()) != nullptr;
    }
    ~CommaLocale() { std::setlocale(LC_ALL, mSaved.c_str()); }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active = false;

private:
    std::string mSaved;
};

}  // namespace support
