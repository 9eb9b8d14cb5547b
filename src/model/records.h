#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/time_text.h"
#include "model/uuid.h"

namespace taviro::model {

// Wire numbers are fixed; other numbers still decode and display as "None". Each kind's
// name and where it runs: check_kind_table.h.
enum class CheckType : int32_t {
  kNone = 0,
  kExec = 1,
  kHttp = 2,
  kPort = 3,
  kAgentDown = 4,
  kMemory = 5,
  kCpu = 6,
  kDisk = 7,
};

enum class CheckStatus : int32_t {
  kNone = 0,
  kOk = 1,
  kWarning = 2,
  kCritical = 3,
  kFailed = -1,
};

std::string String(CheckType type);      // "Exec", ..., "None"
std::string String(CheckStatus status);  // "OK", "Warning", "Critical", "Failed", "None"

struct SubjectCheckId {
  Uuid subject_id;
  Uuid check_id;

  bool operator==(const SubjectCheckId&) const = default;
  std::string String() const;  // "<subject>/<check>"
};

// Parameters keys are case-sensitive; std::map keeps them in byte order, which is
// also their order on the wire.
using Parameters = std::map<std::string, std::string>;

struct Check {
  Uuid id;
  std::string name;
  CheckType type = CheckType::kNone;
  Parameters parameters;
  int32_t interval = 0;  // whole seconds
  std::vector<std::string> roles;
  std::vector<std::string> tags;
  Time modified;

  bool operator==(const Check&) const = default;
};

// What a Coordinator allows the agent to do when a result's post fails. It travels in
// the optional AgentConfig member "Delivery" and is no part of the display form.
struct Delivery {
  // Failed posts may be sent again with the same ID: the Coordinator promises to store
  // a result ID at most once. Without the member, or with false, a result gets one try.
  bool retry = false;

  bool operator==(const Delivery&) const = default;
};

struct AgentConfig {
  Uuid id;
  std::string name;
  std::vector<std::string> coordinators;
  std::vector<Check> checks;
  Time modified;
  // Decoded beside the record's own members; a configuration without the member
  // grants nothing.
  Delivery delivery;

  bool operator==(const AgentConfig&) const = default;
};

struct CheckResult {
  SubjectCheckId subject_check;  // embedded: SubjectID and CheckID come first
  Uuid id;
  Time time;
  CheckStatus status = CheckStatus::kNone;

  bool operator==(const CheckResult&) const = default;
  std::string String() const { return subject_check.String(); }
};

// A fresh result around a new time-ordered ID; the other fields are copied unchanged.
CheckResult NewCheckResult(const Uuid& subject_id, const Uuid& check_id, const Time& time,
                           CheckStatus status);

// Display forms ("%v") of log lines.
std::string Display(const Check& check);
std::string Display(const AgentConfig& config);
std::string Display(const CheckResult& result);                 // its String()
std::string DisplayList(const std::vector<std::string>& list);  // "[a b]"
std::string DisplayMap(const Parameters& map);                  // "map[k:v k2:v2]"

}  // namespace taviro::model
