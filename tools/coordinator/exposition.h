#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taviro::coordinator_server {

// Writes metrics in the Prometheus text exposition format (version 0.0.4): per family a
// "# HELP" and a "# TYPE" line, then its samples, one per line. Names are fixed by the
// caller and must already be valid metric and label names; label values and help texts
// may hold anything and are escaped here. Not thread-safe; one per rendering.
class ExpositionWriter {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

  // The content type that names this format.
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // Starts the family `name` of `type` ("counter", "gauge", "histogram"). Every sample
  // of a family follows its start, before the next family starts.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line: `name{labels} value`. For a histogram family `name` carries the
  // suffix (_bucket, _sum, _count).
  void Sample(std::string_view name, const Labels& labels, double value);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A label value as the format writes it: backslash, double quote and line feed escaped,
// bytes that are not valid UTF-8 replaced by U+FFFD.
std::string EscapeLabelValue(std::string_view value);

// A sample value: whole numbers without exponent or fraction up to 2^53, others in the
// shortest form that reads back exactly; "+Inf", "-Inf", "NaN".
std::string FormatSampleValue(double value);

}  // namespace taviro::coordinator_server
