// The model's hot paths: a result encoded for every post, a configuration decoded at
// every refresh, identifiers and durations in text form for every result and log line.
#include <benchmark/benchmark.h>

#include <string>

#include "model/duration_text.h"
#include "model/json_codec.h"
#include "model/records.h"
#include "model/uuid.h"

namespace {

using namespace taviro;

// Turns a fixed UUID text into an id for the fixtures; a text the parser refuses aborts the whole
// run rather than going on with an unset id.
model::Uuid UuidOf(const char* text) {
  model::Uuid id;
  if (!model::ParseUuid(text, &id).ok()) std::abort();
  return id;
}

void BM_EncodeResult(benchmark::State& state) {
  // The result is built once, before the loop, so each iteration times only the encoding.
  model::CheckResult result = model::NewCheckResult(UuidOf("0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11"),
                                                    UuidOf("9c0e6f3a-1b2d-4e5f-8a7b-000000000001"),
                                                    model::Time::Now(), model::CheckStatus::kOk);
  std::string out;
  for (auto _ : state) {
    // Clearing rather than recreating the string lets each encoding reuse the buffer the previous
    // iteration grew.
    out.clear();
    if (!model::EncodeJson(result, &out).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out);
  }
  // Every iteration encodes the same result, so the size of the last encoding times the iteration
  // count gives the total bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeResult);

// The configuration of a subject with `n` checks of mixed kinds, as a Coordinator sends it.
std::string ConfigText(int n) {
  std::string text = R"({"ID":"0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11","Name":"web-01",)"
                     R"("Coordinators":["127.0.0.1:13100","10.0.0.2:13100"],"Checks":[)";
  for (int i = 0; i < n; ++i) {
    char id[40];
    // Only the last twelve hex digits vary, as i + 1: check 0 gets "...-000000000001", the same id
    // the other fixtures use.
    std::snprintf(id, sizeof id, "9c0e6f3a-1b2d-4e5f-8a7b-%012x", i + 1);
    if (i > 0) text += ',';
    text += R"({"ID":")";
    text += id;
    text += R"(","Name":"check-)" + std::to_string(i) + R"(","Type":)";
    // The four kinds (types 1, 2, 3 and 7, each with its own parameters) take turns, so with 1000
    // checks each kind appears 250 times.
    switch (i % 4) {
      case 0:
        text += R"(1,"Parameters":{"command":"/usr/lib/nagios/plugins/check_load -w 5 -c 10"})";
        break;
      case 1:
        text += R"(2,"Parameters":{"url":"http://127.0.0.1:8080/health"})";
        break;
      case 2:
        text += R"(3,"Parameters":{"port":"5432"})";
        break;
      default:
        text += R"(7,"Parameters":{"filesystem":"/","critical":"90","warning":"80"})";
        break;
    }
    // Each check's time carries nine fraction digits and an offset, so the time parser's longer
    // path runs once per check.
    text += R"(,"Interval":60,"Roles":["default","web"],"Tags":["prod"],)"
            R"("Modified":"2026-03-01T12:34:56.789012345+01:00"})";
  }
  text += R"(],"Modified":"2026-03-01T12:34:56Z"})";
  return text;
}

void BM_DecodeConfig(benchmark::State& state) {
  // range(0) is the Arg given at registration; the text is built once, outside the timed loop.
  const std::string text = ConfigText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh record each iteration, so every decode starts empty and the record's destruction is
    // timed as well.
    model::AgentConfig config;
    if (!model::DecodeJson(text, &config).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// 1000 checks makes one decode long enough that microseconds read better than nanoseconds.
BENCHMARK(BM_DecodeConfig)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_UuidString(benchmark::State& state) {
  model::Uuid id = model::NewTimeUuid();
  // The id is made once, so only its text form is timed.
  for (auto _ : state) benchmark::DoNotOptimize(id.String());
}
BENCHMARK(BM_UuidString);

void BM_UuidParse(benchmark::State& state) {
  model::Uuid id;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model::ParseUuid("9c0e6f3a-1b2d-4e5f-8a7b-000000000001", &id));
  }
}
BENCHMARK(BM_UuidParse);

void BM_NewTimeUuid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(model::NewTimeUuid());
}
BENCHMARK(BM_NewTimeUuid);

void BM_FormatDuration(benchmark::State& state) {
  // A log line's typical durations: a post's round trip, an interval, a long period.
  const model::Duration values[] = {1234567, 10 * model::kSecond, 3723500 * model::kMillisecond};
  for (auto _ : state) {
    for (model::Duration d : values) benchmark::DoNotOptimize(model::FormatDuration(d));
  }
  // Three durations are formatted per iteration, so items count single formatted durations.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 3));
}
BENCHMARK(BM_FormatDuration);

}  // namespace
