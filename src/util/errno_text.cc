#include "util/errno_text.h"

#include <string.h>

#include "util/ascii.h"

namespace taviro::util {
namespace {

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

}  // namespace

std::string ErrnoText(int err) {
  // strerrordesc_np returns constant texts and keeps no state, unlike strerror.
  const char* text = strerrordesc_np(err);
  return text != nullptr ? std::string(text) : "Unknown error " + std::to_string(err);
}

std::string LowerErrnoText(int err) { return LowerFirst(ErrnoText(err)); }

std::string LowerSignalText(int sig) {
  const char* text = sigdescr_np(sig);  // constant texts, unlike strsignal
  return LowerFirst(text != nullptr ? std::string(text) : "signal " + std::to_string(sig));
}

}  // namespace taviro::util
