#pragma once

#include <string>
#include <utility>

namespace taviro::util {

// The outcome of an operation that can fail: ok, or a kind plus the message that
// callers log. Nothing in the agent throws; failures travel as Status values, and a
// returned Status must be looked at (or explicitly ignored). A Status is a plain value
// and may be copied between threads.
class [[nodiscard]] Status {
 public:
  // kError is any failure; the other kinds are those a caller acts on differently.
  enum class Code { kOk, kError, kNotModified, kUnavailable, kNotFound };

  Status() = default;

  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  // Nothing changed since the caller's copy; keep it.
  static Status NotModified(std::string message) {
    return Status(Code::kNotModified, std::move(message));
  }
  // No place that could serve the request answered; worth trying again later.
  static Status Unavailable(std::string message) {
    return Status(Code::kUnavailable, std::move(message));
  }
  // The thing asked for does not exist.
  static Status NotFound(std::string message) {
    return Status(Code::kNotFound, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotModified() const { return code_ == Code::kNotModified; }
  bool IsUnavailable() const { return code_ == Code::kUnavailable; }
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
