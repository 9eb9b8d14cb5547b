#include "model/check_kind_table.h"

#include "util/ascii.h"

namespace taviro::model {
namespace {

constexpr bool NumberedFromOneInOrder() {
  int32_t want = 1;
  for (const CheckKindInfo& kind : kCheckKinds) {
    if (static_cast<int32_t>(kind.type) != want++) return false;
  }
  return true;
}
// Lookup by number and the Coordinator's "1 to N" rely on it.
static_assert(NumberedFromOneInOrder(), "check kinds are numbered 1, 2, ... in table order");

}  // namespace

const CheckKindInfo* FindCheckKindInfo(CheckType type) {
  const auto index = static_cast<int64_t>(type) - static_cast<int64_t>(kFirstCheckType);
  if (index < 0 || index >= static_cast<int64_t>(std::size(kCheckKinds))) return nullptr;
  return &kCheckKinds[index];
}

const CheckKindInfo* FindCheckKindInfoNamed(std::string_view name) {
  for (const CheckKindInfo& kind : kCheckKinds) {
    if (util::EqualsIgnoreAsciiCase(name, kind.name)) return &kind;
  }
  return nullptr;
}

}  // namespace taviro::model
