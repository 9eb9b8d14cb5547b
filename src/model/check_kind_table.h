#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

#include "model/records.h"

namespace taviro::model {

// Where checks of a kind are judged.
enum class CheckRunner {
  kAgent,        // the agent runs it (its handler is in checks/check_kinds.cc)
  kCoordinator,  // the Coordinator judges it from what arrives (a heartbeat)
};

struct CheckKindInfo {
  CheckType type;         // the wire number
  std::string_view name;  // the display form, also a kind's name in the Coordinator's file
  CheckRunner runner;
};

// Every kind of check, numbered consecutively from 1. A new kind is one row here (and
// an enumerator of CheckType), a handler row if the agent runs it, and its own files.
inline constexpr CheckKindInfo kCheckKinds[] = {
    {CheckType::kExec, "Exec", CheckRunner::kAgent},
    {CheckType::kHttp, "HTTP", CheckRunner::kAgent},
    {CheckType::kPort, "Port", CheckRunner::kAgent},
    {CheckType::kAgentDown, "AgentDown", CheckRunner::kCoordinator},
    {CheckType::kMemory, "Memory", CheckRunner::kAgent},
    {CheckType::kCpu, "CPU", CheckRunner::kAgent},
    {CheckType::kDisk, "Disk", CheckRunner::kAgent},
};

constexpr CheckType kFirstCheckType = kCheckKinds[0].type;
constexpr CheckType kLastCheckType = kCheckKinds[std::size(kCheckKinds) - 1].type;
// A number that names no kind (one past the last), for callers and tests that need one.
constexpr CheckType kUnknownCheckType =
    static_cast<CheckType>(static_cast<int32_t>(kLastCheckType) + 1);

// The kind with wire number `type`, or nullptr (0 and numbers off the table).
const CheckKindInfo* FindCheckKindInfo(CheckType type);

// The kind whose name is `name` with ASCII letter case ignored, or nullptr.
const CheckKindInfo* FindCheckKindInfoNamed(std::string_view name);

}  // namespace taviro::model
