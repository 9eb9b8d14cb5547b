#include "checks/port_check.h"

#include <string>

#include "platform/tcp_connect.h"

namespace taviro::checks {

Outcome PortCheck(const model::Parameters& params) {
  auto it = params.find("port");
  const std::string address = "localhost:" + (it == params.end() ? std::string() : it->second);
  util::Status s = platform::TcpConnect(address, std::chrono::seconds(30));
  if (!s.ok()) return Outcome::Failure(std::move(s));
  return Outcome::Of(model::CheckStatus::kOk);
}

}  // namespace taviro::checks
