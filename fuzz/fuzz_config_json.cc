// The configuration decoder on whole AgentConfig bodies from a Coordinator.
// Properties: a failed decode leaves the record untouched and says why in a bounded
// text; a decoded record encodes, and decoding that encoding gives the record back.

#include <string>

#include "fuzz/fuzz_check.h"
#include "model/json_codec.h"

namespace {

using taviro::model::AgentConfig;
using taviro::model::Time;

// The zone's name is display only: an offset of +00:00 reads back as "Z", i.e. UTC.
void ForgetZoneNames(AgentConfig* c) {
  auto forget = [](Time* t) { t->zone.clear(); };
  forget(&c->modified);
  for (auto& check : c->checks) forget(&check.modified);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view body = taviro::fuzz::AsText(data, size);
  AgentConfig config;
  config.name = "untouched";
  const AgentConfig before = config;
  const taviro::util::Status decoded = taviro::model::DecodeJson(body, &config);
  if (!decoded.ok()) {
    FUZZ_CHECK(config == before);
    FUZZ_CHECK(!decoded.message().empty());
    FUZZ_CHECK(decoded.message().size() <= 1024 + 3);  // bounded for the log
    return 0;
  }

  std::string text;
  FUZZ_CHECK(taviro::model::EncodeJson(config, &text).ok());
  AgentConfig again;
  FUZZ_CHECK(taviro::model::DecodeJson(text, &again).ok());
  std::string text_again;
  FUZZ_CHECK(taviro::model::EncodeJson(again, &text_again).ok());
  FUZZ_CHECK(text_again == text);
  ForgetZoneNames(&config);
  ForgetZoneNames(&again);
  FUZZ_CHECK(again == config);
  return 0;
}
