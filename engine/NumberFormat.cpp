#include "NumberFormat.h"

#include <cmath>
#include <cstdio>

namespace engine {

std::string FormatNumber(double value, int decimals) {
    if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
    char buf[400];  // room for the largest double written out in full
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string text = buf;
    // "-0.0" would read as a negative amount of nothing.
    if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

}  // namespace engine
