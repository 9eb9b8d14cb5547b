#ifndef TAVIRO_TOOLS_COORDINATOR_STORED_VALUES_H_
#define TAVIRO_TOOLS_COORDINATOR_STORED_VALUES_H_

// How the stores write values into columns: times as nanoseconds since the Unix epoch,
// role lists as one comma-separated text. Shared by every backend so that both keep the
// same forms.

#include <cstdint>
#include <string>
#include <vector>

#include "model/time_text.h"

namespace taviro::coordinator_server {

inline int64_t UnixNanos(const model::Time& t) { return t.unix_seconds * model::kSecond + t.nanos; }

inline std::string JoinRoles(const std::vector<std::string>& roles) {
  std::string out;
  for (const std::string& role : roles) {
    if (!out.empty()) out += ',';
    out += role;
  }
  return out;
}

inline std::vector<std::string> SplitStoredRoles(const std::string& text) {
  std::vector<std::string> roles;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    roles.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return roles;
}

}  // namespace taviro::coordinator_server

#endif  // TAVIRO_TOOLS_COORDINATOR_STORED_VALUES_H_
