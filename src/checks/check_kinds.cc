#include "checks/check_kinds.h"

#include "checks/exec_check.h"
#include "checks/http_check.h"
#include "checks/port_check.h"
#include "checks/resource_checks.h"

namespace taviro::checks {
namespace {

using model::CheckType;

// Adding a kind touches its own files and one row here.
constexpr CheckKind kKinds[] = {
    {CheckType::kExec, "Exec",
     [](const model::Parameters& p, platform::System&) { return ExecuteCheck(p); }},
    {CheckType::kHttp, "HTTP",
     [](const model::Parameters& p, platform::System&) { return HttpCheck(p); }},
    {CheckType::kPort, "Port",
     [](const model::Parameters& p, platform::System&) { return PortCheck(p); }},
    {CheckType::kMemory, "Memory", &MemCheck},
    {CheckType::kCpu, "CPU", &LoadCheck},
    {CheckType::kDisk, "Disk", &DiskCheck},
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
