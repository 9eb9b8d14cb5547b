#pragma once

#include <cstdint>
#include <string>

namespace taviro::checks {

// The byte-size text form (HumanReadableBytesSI): a count below 1024, negative ones
// included, prints as "%dB" ("1023B", "-5B"); larger counts in steps of 1024 from "KiB"
// to "EiB" with `sigdig` significant digits, the number of decimals chosen from the
// value before rounding ("1.00KiB", "10.00KiB" for 10239, "10.0KiB", "100KiB",
// "1024KiB" for 1048575). The agent always passes 3. Pure; any thread.
std::string HumanReadableBytesSI(int64_t bytes, int sigdig);

// A double with `decimals` digits after the point, correctly rounded, as the log lines
// print it ("%.1f"): NaN prints as "NaN", infinities as "+Inf" and "-Inf".
std::string FormatFixed(double value, int decimals);

}  // namespace taviro::checks
