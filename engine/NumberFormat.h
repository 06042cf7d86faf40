#pragma once

#include <string>

namespace engine {

// A number as people read it in the log and the status line: a fixed count of
// decimals (the patterns "0", "0.0", "0.00", "0.000"), always a point as the
// decimal mark whatever the C library's locale says, no grouping, and no minus
// sign on a value that rounds to zero.
std::string FormatNumber(double value, int decimals);

}  // namespace engine
