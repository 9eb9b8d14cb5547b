#pragma once

// The wire layout of each record: its members' names, their order and where each
// value lives. The JSON codec is driven by these tables alone, so a member is added to
// a record by one row here; a row whose field has a type the codec cannot carry does
// not compile.

#include <string_view>
#include <tuple>

#include "model/records.h"

namespace taviro::model {

enum class Presence {
  kAlways,  // always written; a value of the wrong type refuses the whole body
  // An optional extension that older agents skip: written only when it differs from
  // its default, and a value of the wrong shape anywhere in it decodes as the default
  // while the rest of the body decodes as usual.
  kExtension,
};

// One member of `Record` whose value is the field `field`.
template <typename Record, typename Value>
struct Member {
  using ValueType = Value;

  std::string_view name;
  Value Record::*field;
  Presence presence = Presence::kAlways;

  Value& Of(Record& record) const { return record.*field; }
  const Value& Of(const Record& record) const { return record.*field; }
};

template <typename Record, typename Value>
Member(std::string_view, Value Record::*) -> Member<Record, Value>;
template <typename Record, typename Value>
Member(std::string_view, Value Record::*, Presence) -> Member<Record, Value>;

// A member of a record embedded in `Record`, promoted to `Record`'s own members.
template <typename Record, typename Embedded, typename Value>
struct EmbeddedMember {
  using ValueType = Value;

  std::string_view name;
  Embedded Record::*embedded;
  Value Embedded::*field;
  Presence presence = Presence::kAlways;

  Value& Of(Record& record) const { return record.*embedded.*field; }
  const Value& Of(const Record& record) const { return record.*embedded.*field; }
};

template <typename Record, typename Embedded, typename Value>
EmbeddedMember(std::string_view, Embedded Record::*, Value Embedded::*)
    -> EmbeddedMember<Record, Embedded, Value>;

// Layout<R>::kName names the record in error texts; Layout<R>::kMembers lists its
// members in wire order, which is also the order in which a member name that matches
// none exactly is matched regardless of letter case.
template <typename Record>
struct Layout;

template <>
struct Layout<Check> {
  static constexpr std::string_view kName = "Check";
  static constexpr auto kMembers =
      std::make_tuple(Member{"ID", &Check::id}, Member{"Name", &Check::name},
                      Member{"Type", &Check::type}, Member{"Parameters", &Check::parameters},
                      Member{"Interval", &Check::interval}, Member{"Roles", &Check::roles},
                      Member{"Tags", &Check::tags}, Member{"Modified", &Check::modified});
};

template <>
struct Layout<Delivery> {
  static constexpr std::string_view kName = "Delivery";
  static constexpr auto kMembers = std::make_tuple(Member{"Retry", &Delivery::retry});
};

template <>
struct Layout<AgentConfig> {
  static constexpr std::string_view kName = "AgentConfig";
  static constexpr auto kMembers = std::make_tuple(
      Member{"ID", &AgentConfig::id}, Member{"Name", &AgentConfig::name},
      Member{"Coordinators", &AgentConfig::coordinators}, Member{"Checks", &AgentConfig::checks},
      Member{"Modified", &AgentConfig::modified},
      Member{"Delivery", &AgentConfig::delivery, Presence::kExtension});
};

template <>
struct Layout<CheckResult> {
  static constexpr std::string_view kName = "CheckResult";
  // The embedded SubjectCheckId contributes its two members first.
  static constexpr auto kMembers = std::make_tuple(
      EmbeddedMember{"SubjectID", &CheckResult::subject_check, &SubjectCheckId::subject_id},
      EmbeddedMember{"CheckID", &CheckResult::subject_check, &SubjectCheckId::check_id},
      Member{"ID", &CheckResult::id}, Member{"Time", &CheckResult::time},
      Member{"Status", &CheckResult::status});
};

// True for the types that have a layout.
template <typename T>
concept WireRecord = requires {
  Layout<T>::kName;
  Layout<T>::kMembers;
};

}  // namespace taviro::model
