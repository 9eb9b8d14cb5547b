#pragma once

// The real check runner and result sender of the agent. Header-only, so the scheduling
// library and its tests need neither the check kinds nor the coordinator client; a target
// that includes this header links taviro_checks and taviro_coordinator itself.

#include <vector>
#include <string>

#include "checks/check_kinds.h"
#include "coordinator/coordinator_client.h"
#include "scheduling/check_config.h"
#include "scheduling/result_poster.h"

namespace taviro::scheduling {

// Dispatches on the check's type to its kind's handler (4 and unknown kinds: status None).
inline CheckRunner RunByKind() {
  return [](const model::Check& check) { return checks::RunCheck(check.type, check.parameters); };
}

// Posts each result as POST "/checkresults" through `client`, which must outlive every
// posting thread (CoordinatorClient::Default() is never destroyed).
class CoordinatorResultSender : public ResultSender {
 public:
  explicit CoordinatorResultSender(coordinator::CoordinatorClient& client) : client_(client) {}

  util::Status Send(const std::vector<std::string>& endpoints,
                    const model::CheckResult& result) override {
    return client_.SendObject("POST", "/checkresults", endpoints, result);
  }

 private:
  coordinator::CoordinatorClient& client_;
};

}  // namespace taviro::scheduling
