#pragma once

#include <string>
#include <utility>

namespace taviro::util {

// The outcome of an operation that can fail: ok, or a kind plus the message that
// callers log. Nothing in the agent throws; failures travel as Status values.
// A Status is a plain value and may be copied between threads.
class Status {
 public:
  enum class Code { kOk, kError, kNotModified, kAllEndpointsFailed, kNotFound };

  Status() = default;

  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  // The fixed error values of the system, with the texts that Coordinators' operators know.
  static Status NotModified() {
    return Status(Code::kNotModified, "Requested object not modified.");
  }
  static Status AllEndpointsFailed() {
    return Status(Code::kAllEndpointsFailed,
                  "All endpoints failed. See log for individual errors.");
  }
  static Status NotFound() {
    return Status(Code::kNotFound, "The requested object could not be found");
  }

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotModified() const { return code_ == Code::kNotModified; }
  bool IsAllEndpointsFailed() const { return code_ == Code::kAllEndpointsFailed; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  Code code() const { return code_; }
  // The text a caller logs; empty for OK.
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

}  // namespace taviro::util
