#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "tools/coordinator/access.h"
#include "util/status.h"

namespace taviro::coordinator_server {

// One check of the configuration file and the subjects it is assigned to by name. The
// check's own `roles` are the roles it is assigned to.
struct CheckDefinition {
  model::Check check;  // ID, Name, Type, Parameters, Interval, Roles, Tags, Modified
  std::vector<std::string> subjects;
};

// The Coordinator's configuration file, parsed and validated. Immutable once the server
// runs, so it may be read from every request thread without a lock.
struct CoordinatorConfig {
  std::vector<CheckDefinition> checks;  // in file order
  // The Coordinator list handed to agents; empty means "the Coordinator's own address".
  std::vector<std::string> coordinators;
  int refresh_seconds = 60;  // Expires = now + this
  // Whether agents are told that they may send a failed result again: this Coordinator
  // stores a result ID at most once.
  bool grant_retry = true;
  // Credentials of agents and viewers; both empty: no credential is asked for.
  AccessConfig access;
  // When the file was read: the `Modified` of every check, and the earliest moment that
  // a configuration can have changed.
  model::Time loaded;

  // True when `definition` applies to the subject `name` holding `roles`.
  static bool Applies(const CheckDefinition& definition, const std::string& name,
                      const std::vector<std::string>& roles);
  // The checks of subject `name` with `roles`, in file order.
  std::vector<model::Check> ChecksFor(const std::string& name,
                                      const std::vector<std::string>& roles) const;
  // The definition with this ID, or nullptr.
  const CheckDefinition* FindCheck(const model::Uuid& id) const;
};

// Parses the configuration file's text (format in README.md). Every fault, an unknown
// member included, is refused with a message naming the place ("checks[2].interval: ...").
// On failure `*out` is untouched. Does not set `loaded`.
util::Status ParseConfig(std::string_view text, CoordinatorConfig* out);

// The configuration file's entry for `credential` as one line of JSON, as ParseConfig
// reads it from "access" (with "fleet": true for an agent credential without subject
// when `agent`).
std::string FormatCredentialEntry(const Credential& credential, bool agent);

// Reads and parses the file at `path` and sets `loaded` to the current time. A fault's
// message names the file and the fault's line and column.
util::Status LoadConfig(const std::string& path, CoordinatorConfig* out);

// The stable ID of a check that the file gives no "id": the 128-bit FNV-1a hash of
// "taviro-check:" followed by the check's name, its two 64-bit halves mixed with the
// MurmurHash3 finalizer, with the UUID version nibble set to 8 and the variant bits to
// 10. The same name always gives the same ID, on every host and in every run.
model::Uuid DeriveCheckId(std::string_view name);

// A roles text ("web, db,,web") as a list: blanks around each role trimmed, empty ones
// dropped, repeats dropped, first-seen order kept.
std::vector<std::string> SplitRoles(std::string_view text);

}  // namespace taviro::coordinator_server
