#include "NumberFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>

// The engine's texts are UTF-8; a build that compiles narrow literals into
// another character set (MSVC without /utf-8) stops here.
static_assert(sizeof("\u00b7") == 3 && "\u00b7"[0] == '\xC2', "narrow string literals must be UTF-8");

namespace engine {

std::string FormatNumber(double value, int decimals) {
    if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
    // std::to_chars never looks at the locale: Qt sets the user's locale for the
    // C library at start-up, and printf would then write "2,0" in Germany.
    char buf[400];  // room for the largest double written out in full
    const auto [end, failure] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, std::clamp(decimals, 0, 17));
    if (failure != std::errc()) return "NaN";  // can't happen: the buffer holds any finite double
    std::string text(buf, end);
    // "-0.0" would read as a negative amount of nothing.
    if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

}  // namespace engine
