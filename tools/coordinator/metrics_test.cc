/*
 * Unit tests for the metrics output. They check label escaping, number formatting and help text in
 * the exposition writer. They check that store latencies are written as cumulative histograms, and
 * that RenderMetrics takes the fleet figures from a hand-built snapshot. They also check that
 * /proc stat text is parsed into process figures, and that the running process's own figures can
 * be read.
 */
#include "tools/coordinator/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/duration_text.h"
#include "tools/coordinator/exposition.h"
#include "tools/coordinator/metrics_page.h"

namespace taviro::coordinator_server {
namespace {

// True only when `line` is a whole line of `text`: either it follows a newline and ends at a
// newline, or it starts the text and ends at a newline. A sample that merely begins with `line`
// does not match.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(ExpositionTest, EscapesLabelValuesAndWritesValuesTheParserReads) {
  struct Escape {
    std::string in;
    std::string out;
  };
  const Escape escapes[] = {
      {"web01", "web01"},
      {"a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
      {"T\xc3\xb6kyo \xe6\x9d\xb1", "T\xc3\xb6kyo \xe6\x9d\xb1"},
      {"bad\xff\xc3", "bad\xef\xbf\xbd\xef\xbf\xbd"},  // not UTF-8: replaced
      {"tab\tstays", "tab\tstays"},
  };
  for (const Escape& row : escapes) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(EscapeLabelValue(row.in), row.out);
  }
  struct Value {
    double in;
    const char* out;
  };
  // Whole numbers are written without a decimal point, large values in exponent form, and the
  // infinities and NaN with the spellings the Prometheus parser accepts.
  const Value values[] = {
      {0, "0"},
      {-1, "-1"},
      {1700000000, "1700000000"},
      {0.25, "0.25"},
      {0.0001, "0.0001"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Value& row : values) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(FormatSampleValue(row.in), row.out);
  }

  ExpositionWriter writer;
  // In help text, backslashes and line ends are escaped but quotes are not, as the expected text
  // below shows.
  writer.Family("x_total", "counter", "Help with a \\ and a\nline end.");
  writer.Sample("x_total", {{"a", "1"}, {"b", "q\""}}, 2);
  EXPECT_EQ(writer.text(),
            "# HELP x_total Help with a \\\\ and a\\nline end.\n# TYPE x_total counter\n"
            "x_total{a=\"1\",b=\"q\\\"\"} 2\n");
}

TEST(MetricsTest, StoreLatencyBucketsAreCumulativeWithInclusiveBounds) {
  CoordinatorMetrics metrics;
  using Op = CoordinatorMetrics::StoreOperation;
  // The four calls are 0.0001 s, 0.000101 s, 0.03 s and 9 s. Cumulatively, the 0.0001 bucket holds
  // 1, the 0.00025 bucket 2, the 0.05 bucket 3, and only +Inf holds all 4.
  metrics.StoreCall(Op::kAddResult, std::chrono::microseconds(100));  // on the first bound
  metrics.StoreCall(Op::kAddResult, std::chrono::microseconds(101));
  metrics.StoreCall(Op::kAddResult, std::chrono::milliseconds(30));
  metrics.StoreCall(Op::kAddResult, std::chrono::seconds(9));  // past the last bound
  ExpositionWriter out;
  metrics.Write(&out);
  const std::string& text = out.text();
  const std::string bucket =
      "taviro_coordinator_store_operation_duration_seconds_bucket{operation=\"add_result\",le=";
  EXPECT_TRUE(Has(text, bucket + "\"0.0001\"} 1")) << text;
  EXPECT_TRUE(Has(text, bucket + "\"0.00025\"} 2"));
  EXPECT_TRUE(Has(text, bucket + "\"0.025\"} 2"));
  EXPECT_TRUE(Has(text, bucket + "\"0.05\"} 3"));
  EXPECT_TRUE(Has(text, bucket + "\"5\"} 3"));
  EXPECT_TRUE(Has(text, bucket + "\"+Inf\"} 4"));
  EXPECT_TRUE(Has(text,
                  "taviro_coordinator_store_operation_duration_seconds_count{operation=\"add_"
                  "result\"} 4"));
  // The sum is 0.0001 + 0.000101 + 0.03 + 9 = 9.030201.
  EXPECT_TRUE(Has(text,
                  "taviro_coordinator_store_operation_duration_seconds_sum{operation=\"add_"
                  "result\"} 9.030201"));
  // An operation that was never called is still written, with a +Inf bucket of 0.
  EXPECT_TRUE(Has(text, bucket.substr(0, bucket.find("add_result")) + "strip\",le=\"+Inf\"} 0"));
}

TEST(MetricsTest, FleetFiguresComeFromTheSnapshot) {
  StatusSnapshot snapshot;
  // Now is 1'700'000'100 s and the cpu result is at 1'700'000'090.5 s, which gives the age of 9.5
  // checked below.
  snapshot.now = model::Time::FromUnixNanos(1'700'000'100 * model::kSecond);
  SubjectView web;
  web.subject.name = "web \"01\"";
  web.liveness.state = Liveness::kDown;
  CheckView cpu;
  cpu.check.name = "cpu";
  cpu.check.id = model::Uuid{};
  cpu.latest = StoredResult{};
  cpu.latest->status = model::CheckStatus::kFailed;
  cpu.latest->time = model::Time::FromUnixNanos(1'700'000'090 * model::kSecond + 500'000'000);
  CheckView never;
  never.check.name = "never ran";
  web.checks = {cpu, never};
  // Its liveness is left at the default, which the expectations treat as unjudged: no state
  // series, and counted under "none".
  SubjectView idle;
  idle.subject.name = "idle";
  snapshot.subjects = {web, idle};

  CoordinatorMetrics metrics;
  metrics.ResultStored();
  metrics.RequestRefused(CoordinatorMetrics::Refusal::kUnknownCheck);
  metrics.ConfigurationAnswered(304);
  ProcessFigures process;
  process.open_fds = 12;
  const std::string text = RenderMetrics(snapshot, metrics, &process);

  const std::string labels =
      "{subject=\"web "
      "\\\"01\\\"\",check=\"cpu\",check_id=\"00000000-0000-0000-0000-000000000000\"}";
  EXPECT_TRUE(Has(text, "taviro_check_status" + labels + " -1")) << text;
  EXPECT_TRUE(Has(text, "taviro_check_result_age_seconds" + labels + " 9.5"));
  EXPECT_EQ(text.find("never ran"), std::string::npos);  // no result, no series
  EXPECT_TRUE(Has(text, "taviro_subject_state{subject=\"web \\\"01\\\"\",state=\"down\"} 1"));
  EXPECT_TRUE(Has(text, "taviro_subject_state{subject=\"web \\\"01\\\"\",state=\"up\"} 0"));
  EXPECT_EQ(text.find("taviro_subject_state{subject=\"idle\""), std::string::npos);
  EXPECT_TRUE(Has(text, "taviro_subjects{state=\"down\"} 1"));
  EXPECT_TRUE(Has(text, "taviro_subjects{state=\"none\"} 1"));
  EXPECT_TRUE(Has(text, "taviro_coordinator_results_stored_total 1"));
  EXPECT_TRUE(Has(text, "taviro_coordinator_requests_refused_total{reason=\"unknown_check\"} 1"));
  // Refusal reasons that never occurred are still written, with the value 0.
  EXPECT_TRUE(Has(text, "taviro_coordinator_requests_refused_total{reason=\"not_found\"} 0"));
  EXPECT_TRUE(Has(text, "taviro_coordinator_configuration_answers_total{code=\"304\"} 1"));
  EXPECT_TRUE(Has(text, "# TYPE process_cpu_seconds_total counter"));
  EXPECT_TRUE(Has(text, "process_open_fds 12"));
}

TEST(ProcessFiguresTest, ReadsProcStatAndThisProcess) {
  // A command name holding ") " and spaces; utime 250, stime 50 ticks; start 1000 ticks
  // after boot; 8 MiB virtual; 300 pages resident.
  const std::string stat =
      "4242 (a) b (c) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 50 0 0 20 0 3 0 1000 8388608 300 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  ProcessFigures figures;
  // As the expectations read the arguments: 100 ticks a second, 4096-byte pages, boot at
  // 1'700'000'000. CPU is (250 + 50) / 100 = 3 s, start is 1'700'000'000 + 1000 / 100, and
  // resident memory is 300 pages × 4096.
  ASSERT_TRUE(ParseProcStat(stat, 100, 4096, 1'700'000'000, &figures));
  EXPECT_DOUBLE_EQ(figures.cpu_seconds, 3.0);
  EXPECT_DOUBLE_EQ(figures.start_time_seconds, 1'700'000'010);
  EXPECT_DOUBLE_EQ(figures.virtual_bytes, 8388608);
  EXPECT_DOUBLE_EQ(figures.resident_bytes, 300 * 4096);
  // Rejected inputs: empty text, too few fields, a command name with no closing parenthesis, and
  // fields that are not numbers.
  for (const char* bad : {"", "4242 (a) S 1 2 3", "4242 (a S 1", "4242 (a) S x y z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseProcStat(bad, 100, 4096, 0, &figures));
  }

  // Reads the figures of the test process itself, so only loose bounds can be checked.
  ASSERT_TRUE(ReadProcessFigures(&figures).ok());
  EXPECT_GT(figures.resident_bytes, 0);
  EXPECT_GE(figures.open_fds, 3);  // standard input, output and error at least
  EXPECT_GE(figures.max_fds, figures.open_fds);
  EXPECT_GT(figures.start_time_seconds, 1'600'000'000);
  EXPECT_LE(figures.start_time_seconds, static_cast<double>(model::Time::Now().unix_seconds) + 1);
}

}  // namespace
}  // namespace taviro::coordinator_server
