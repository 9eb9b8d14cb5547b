#include "app/hidden_password.h"

#include <cstring>
#include <string_view>

namespace taviro::app {
namespace {

void HideIn(char* arg) {
  std::string_view text(arg);
  size_t from = 0;
  while ((from = text.find("://", from)) != std::string_view::npos) {
    from += 3;
    size_t end = text.find_first_of("/?#", from);
    if (end == std::string_view::npos) end = text.size();
    size_t at = text.rfind('@', end);
    if (at == std::string_view::npos || at < from) continue;
    size_t colon = text.find(':', from);
    if (colon == std::string_view::npos || colon > at) continue;
    std::memset(arg + colon + 1, 'x', at - colon - 1);
  }
}

}  // namespace

void HidePasswordsInArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr) HideIn(argv[i]);
  }
}

}  // namespace taviro::app
