#pragma once

#include <string_view>

namespace engine {

// `text` begins with `prefix`, ignoring the letter case of ASCII letters (the
// protocol texts and status lines compared this way are ASCII).
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); };
        if (lower(static_cast<unsigned char>(text[i])) != lower(static_cast<unsigned char>(prefix[i]))) return false;
    }
    return true;
}

}  // namespace engine
