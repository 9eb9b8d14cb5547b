// The check kinds' hot paths: the command splitter of every command run and the /proc
// readers of every resource check.
#include <benchmark/benchmark.h>

#include <string>

#include "checks/argument_splitter.h"
#include "checks/kernel_figures.h"
#include "platform/system.h"

namespace {

using namespace taviro;

void BM_StringToArgs(benchmark::State& state) {
  const char* commands[] = {
      "/bin/true", "sh -c 'exit 1'",
      R"(/usr/lib/nagios/plugins/check_http -H "example host" -u /a\ b -w 5)"};
  for (auto _ : state) {
    for (const char* c : commands) benchmark::DoNotOptimize(checks::StringToArgs(c));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 3));
}
BENCHMARK(BM_StringToArgs);

std::string Read(const char* path) {
  std::string text;
  if (!platform::System::Default().ReadFile(path, &text).ok()) std::abort();
  return text;
}

void BM_ParseMeminfo(benchmark::State& state) {
  const std::string text = Read("/proc/meminfo");
  for (auto _ : state) benchmark::DoNotOptimize(checks::ParseMeminfo(text));
}
BENCHMARK(BM_ParseMeminfo);

void BM_ParseProcStat(benchmark::State& state) {
  const std::string text = Read("/proc/stat");
  for (auto _ : state) benchmark::DoNotOptimize(checks::ParseProcStat(text));
}
BENCHMARK(BM_ParseProcStat);

// Read and parse, as a memory check does on every run (the kernel's part included).
void BM_ReadAndParseMeminfo(benchmark::State& state) {
  std::string text;
  for (auto _ : state) {
    if (!platform::System::Default().ReadFile("/proc/meminfo", &text).ok()) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(checks::ParseMeminfo(text));
  }
}
BENCHMARK(BM_ReadAndParseMeminfo);

void BM_ReadAndParseProcStat(benchmark::State& state) {
  std::string text;
  for (auto _ : state) {
    if (!platform::System::Default().ReadFile("/proc/stat", &text).ok()) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(checks::ParseProcStat(text));
  }
}
BENCHMARK(BM_ReadAndParseProcStat);

}  // namespace
