#include "checks/http_check.h"

#include <string>

#include "util/never_destroyed.h"

namespace taviro::checks {

platform::HttpTransport& CheckTransport() {
  // Never destroyed: a worker may still be fetching while the process exits.
  static util::NeverDestroyed<platform::CurlTransport> transport([] {
    platform::CurlTransportOptions options;
    options.redirects = platform::RedirectPolicy::Standard();
    options.proxy = platform::ProxySettings::CheckFromEnvironment();
    return options;
  }());
  return *transport;
}

Outcome HttpCheckWith(platform::HttpTransport& transport, const model::Parameters& params) {
  auto it = params.find("url");
  const std::string url = it == params.end() ? std::string() : it->second;
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  // Only the status code grades the run: the body is counted, not kept.
  request.body_use = platform::BodyUse::kDiscard;
  platform::HttpResponse response;
  util::Status s = transport.Do(request, &response);
  if (!s.ok()) return Outcome::Failure(std::move(s));
  return Outcome::Of(response.status_code >= 400 ? model::CheckStatus::kCritical
                                                 : model::CheckStatus::kOk);
}

Outcome HttpCheck(const model::Parameters& params) {
  return HttpCheckWith(CheckTransport(), params);
}

}  // namespace taviro::checks
