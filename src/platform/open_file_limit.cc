/*
 * Lifts the soft RLIMIT_NOFILE up to the hard limit. When a call fails, the returned error names
 * that call and gives the errno text.
 */
#include "platform/open_file_limit.h"

#include <fmt/format.h>

#include <cerrno>

#include "util/errno_text.h"

namespace taviro::platform {

util::Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return util::Status::Error(fmt::format("getrlimit: {}", util::ErrnoText(errno)));
  }
  // When the two limits are already equal it returns early, so setrlimit is not called.
  if (limit.rlim_cur == limit.rlim_max) return util::Status::OK();
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return util::Status::Error(fmt::format("setrlimit: {}", util::ErrnoText(errno)));
  }
  return util::Status::OK();
}

}  // namespace taviro::platform
