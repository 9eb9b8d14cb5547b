/*
 * Turns check kinds and statuses into their names, builds new check results, and renders records
 * in the bracketed display form used in log lines. Display of a configuration nests Display of
 * each of its checks, and list and map fields go through DisplayList and DisplayMap.
 */
#include "model/records.h"

#include <fmt/format.h>

#include "model/check_kind_table.h"

namespace taviro::model {

std::string String(CheckType type) {
  // Any number off the table, 0 included, is no kind.
  const CheckKindInfo* kind = FindCheckKindInfo(type);
  return kind != nullptr ? std::string(kind->name) : "None";
}

std::string String(CheckStatus status) {
  switch (status) {
    case CheckStatus::kOk:
      return "OK";
    case CheckStatus::kWarning:
      return "Warning";
    case CheckStatus::kCritical:
      return "Critical";
    case CheckStatus::kFailed:
      return "Failed";
    case CheckStatus::kNone:
      // kNone leaves the switch for the shared "None" return, which also catches any number
      // outside the enumerators.
      break;
  }
  return "None";
}

std::string SubjectCheckId::String() const {
  std::string out;
  // The reservation only sizes the buffer; a longer text still appends correctly.
  out.reserve(73);
  subject_id.AppendTo(&out);
  out += '/';
  check_id.AppendTo(&out);
  return out;
}

CheckResult NewCheckResult(const Uuid& subject_id, const Uuid& check_id, const Time& time,
                           CheckStatus status) {
  // The identifier carries its own clock reading, taken first.
  CheckResult result;
  result.id = NewTimeUuid();
  result.subject_check.subject_id = subject_id;
  result.subject_check.check_id = check_id;
  result.time = time;
  result.status = status;
  return result;
}

std::string DisplayList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // Spaces go only between items, so an empty list gives "[]".
    if (i > 0) out += ' ';
    out += list[i];
  }
  out += ']';
  return out;
}

std::string DisplayMap(const Parameters& map) {
  std::string out = "map[";
  bool first = true;
  // The map yields keys in byte order, so {"b":"2","a":"1"} displays as "map[a:1 b:2]".
  for (const auto& [key, value] : map) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

std::string Display(const Check& check) {
  // Doubled braces print literal braces around the eight fields, separated by spaces.
  return fmt::format("{{{} {} {} {} {} {} {} {}}}", check.id.String(), check.name,
                     String(check.type), DisplayMap(check.parameters), check.interval,
                     DisplayList(check.roles), DisplayList(check.tags),
                     DisplayTime(check.modified));
}

std::string Display(const AgentConfig& config) {
  std::string checks = "[";
  for (size_t i = 0; i < config.checks.size(); ++i) {
    if (i > 0) checks += ' ';
    checks += Display(config.checks[i]);
  }
  checks += ']';
  // Delivery is left out of the display form.
  return fmt::format("{{{} {} {} {} {}}}", config.id.String(), config.name,
                     DisplayList(config.coordinators), checks, DisplayTime(config.modified));
}

// Only the subject/check pair is shown; the ID, time and status are not.
std::string Display(const CheckResult& result) { return result.String(); }

}  // namespace taviro::model
