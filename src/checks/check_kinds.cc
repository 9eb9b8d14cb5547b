#include "checks/check_kinds.h"

#include "checks/exec_check.h"
#include "checks/http_check.h"
#include "checks/port_check.h"
#include "checks/resource_checks.h"

namespace taviro::checks {
namespace {

using model::CheckType;

// One row per kind that the agent runs. A new kind is its row in
// model/check_kind_table.h, its enumerator, one row here and its own files.
constexpr CheckKind kKinds[] = {
    {CheckType::kExec,
     [](const model::Parameters& p, platform::System&) { return ExecuteCheck(p); }},
    {CheckType::kHttp, [](const model::Parameters& p, platform::System&) { return HttpCheck(p); }},
    {CheckType::kPort, [](const model::Parameters& p, platform::System&) { return PortCheck(p); }},
    {CheckType::kMemory, &MemCheck},
    {CheckType::kCpu, &LoadCheck},
    {CheckType::kDisk, &DiskCheck},
};

}  // namespace

const CheckKind* FindCheckKind(CheckType type) {
  for (const CheckKind& kind : kKinds) {
    if (kind.type == type) return &kind;
  }
  return nullptr;
}

Outcome RunCheck(CheckType type, const model::Parameters& params) {
  return RunCheck(type, params, platform::System::Default());
}

Outcome RunCheck(CheckType type, const model::Parameters& params, platform::System& system) {
  const CheckKind* kind = FindCheckKind(type);
  if (kind == nullptr) return Outcome::Of(model::CheckStatus::kNone);
  return kind->run(params, system);
}

}  // namespace taviro::checks
