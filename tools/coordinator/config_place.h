#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace taviro::coordinator_server {

// A place in a text: both 1-based, the column counted in bytes (as the JSON parser does).
struct TextPlace {
  int line = 1;
  int column = 1;
};

// The place in the configuration file `text` that a ParseConfig failure `message` is
// about: the byte where the JSON syntax broke, or the value named by the message's
// leading path ("checks[2].interval: ..." points at that interval's value, "checks[0]:
// unknown member \"x\"" at the member "x", "file: ..." at the top object). nullopt when
// the message names no place that the text holds.
std::optional<TextPlace> LocateConfigFault(std::string_view text, std::string_view message);

// `message` with "line L, column C: " in front when the fault can be located in `text`
// and the message does not already carry its place (the JSON parser's own messages do).
std::string WithConfigPlace(std::string_view text, std::string_view message);

}  // namespace taviro::coordinator_server
