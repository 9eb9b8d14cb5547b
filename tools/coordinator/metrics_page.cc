/*
 * Builds the text of the /metrics page through one ExpositionWriter in a fixed order: fleet gauges
 * taken from the StatusSnapshot, then the families that CoordinatorMetrics::Write adds, then the
 * process figures when they are given. The fleet part writes a status gauge and an age gauge for
 * each subject's check that has a latest result. It also writes a per-subject state gauge and a
 * count of subjects in each state.
 */
#include "tools/coordinator/metrics_page.h"

#include <array>

#include "model/duration_text.h"
#include "tools/coordinator/liveness.h"

namespace taviro::coordinator_server {
namespace {

// Whole seconds plus the nanosecond part as a fraction, so 90 s and 500'000'000 ns give 90.5.
double Seconds(const model::Time& t) {
  return static_cast<double>(t.unix_seconds) + static_cast<double>(t.nanos) / 1e9;
}

// A gauge family with one sample per subject's check that has a latest result: the
// value `of(latest)`, labelled with the subject, the check's name and its ID.
template <typename Value>
void WriteLatestGauge(const StatusSnapshot& snapshot, std::string_view name, std::string_view help,
                      Value of, ExpositionWriter* out) {
  // The header is written even when no check has a latest result, so a family may appear with no
  // samples.
  out->Family(name, "gauge", help);
  for (const SubjectView& subject : snapshot.subjects) {
    for (const CheckView& check : subject.checks) {
      if (!check.latest) continue;
      const std::string id = check.check.id.String();
      out->Sample(
          name, {{"subject", subject.subject.name}, {"check", check.check.name}, {"check_id", id}},
          of(*check.latest));
    }
  }
}

void WriteFleet(const StatusSnapshot& snapshot, ExpositionWriter* out) {
  WriteLatestGauge(
      snapshot, "taviro_check_status",
      "Status of the latest result of a subject's check: -1 Failed, 0 None, 1 OK, "
      "2 Warning, 3 Critical.",
      [](const StoredResult& latest) { return static_cast<double>(latest.status); }, out);
  // Measured against snapshot.now, not the clock at rendering time: now 1'700'000'100 and a result
  // time of 1'700'000'090.5 give 9.5. A result stamped after now gives a negative age.
  WriteLatestGauge(
      snapshot, "taviro_check_result_age_seconds",
      "Age of the latest result of a subject's check, by its own time.",
      [&](const StoredResult& latest) { return Seconds(snapshot.now) - Seconds(latest.time); },
      out);

  constexpr std::array<Liveness, 3> kStates = {Liveness::kUp, Liveness::kDown, Liveness::kStale};
  out->Family("taviro_subject_state", "gauge",
              "1 for the state a subject is in: up, down (heartbeat overdue) or stale (no "
              "result for three shortest intervals); subjects without checks are left out.");
  // Slots 0 to 2 follow the order of kStates (up, down, stale); slot 3 counts the unjudged
  // subjects.
  std::array<int, 4> counts{};  // by kStates, then unjudged
  for (const SubjectView& subject : snapshot.subjects) {
    // An unjudged subject gets no taviro_subject_state samples at all and is only counted.
    if (subject.liveness.state == Liveness::kUnjudged) {
      ++counts[3];
      continue;
    }
    // Each judged subject gets three samples, one per state: the value is 1 for the state it is in
    // and 0 for the other two.
    for (size_t i = 0; i < kStates.size(); ++i) {
      const bool in = subject.liveness.state == kStates[i];
      counts[i] += in;
      out->Sample("taviro_subject_state",
                  {{"subject", subject.subject.name}, {"state", LivenessName(kStates[i])}},
                  in ? 1 : 0);
    }
  }
  out->Family("taviro_subjects", "gauge",
              "Registered subjects by state: up, down, stale, or none (no check assigned).");
  for (size_t i = 0; i < kStates.size(); ++i) {
    out->Sample("taviro_subjects", {{"state", LivenessName(kStates[i])}}, counts[i]);
  }
  // Unjudged subjects are reported under the name LivenessName gives kUnjudged; the tests expect
  // that name to be "none".
  out->Sample("taviro_subjects", {{"state", LivenessName(Liveness::kUnjudged)}}, counts[3]);
}

// Each of the six figures becomes its own family with a single unlabelled sample. The figures are
// written whatever their values, including zeros.
void WriteProcess(const ProcessFigures& process, ExpositionWriter* out) {
  const struct {
    const char* name;
    const char* type;
    const char* help;
    double value;
  } figures[] = {
      {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
       process.cpu_seconds},
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
       process.resident_bytes},
      {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
       process.virtual_bytes},
      {"process_open_fds", "gauge", "Number of open file descriptors.", process.open_fds},
      {"process_max_fds", "gauge", "Maximum number of open file descriptors.", process.max_fds},
      {"process_start_time_seconds", "gauge",
       "Start time of the process since the Unix epoch in seconds.", process.start_time_seconds},
  };
  for (const auto& figure : figures) {
    out->Family(figure.name, figure.type, figure.help);
    out->Sample(figure.name, {}, figure.value);
  }
}

}  // namespace

std::string RenderMetrics(const StatusSnapshot& snapshot, const CoordinatorMetrics& metrics,
                          const ProcessFigures* process) {
  ExpositionWriter out;
  WriteFleet(snapshot, &out);
  metrics.Write(&out);
  // A null `process` leaves out every process_* family.
  if (process != nullptr) WriteProcess(*process, &out);
  return out.text();
}

}  // namespace taviro::coordinator_server
