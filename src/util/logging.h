#pragma once

#include <fmt/format.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace taviro::util {

// The process-wide logger. Every message becomes one line on standard error, prefixed
// with the local "YYYY/MM/DD HH:MM:SS " and ended with a line end (a final line end of
// the message is that one). Control characters inside the message, such as line breaks
// in text a peer sent, are escaped (\n, \x1b, \u2028) so that no message can end its
// line early or forge another. One message is one write, so lines of concurrent threads
// never interleave. A password in the user-info of a URL ("scheme://user:secret@host")
// is shown as "xxxxx". Safe to call from any thread.
void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// One message of several lines under one prefix: each of `lines` is kept on its own
// line as Log() keeps a message, and the lines after the first have no prefix.
void LogLines(std::initializer_list<std::string_view> lines);

// Logs the message, then ends the process with exit status 1.
[[noreturn]] void LogFatal(std::string_view message);

// Replaces the password of every "scheme://user:password@" in `text` by "xxxxx".
std::string MaskUrlPasswords(std::string_view text);

// Formats the line prefix for the given wall-clock seconds since the epoch (local zone).
std::string LogPrefix(long long unix_seconds);

// While alive, also records every logged message as written (masked and escaped,
// without prefix and without the final line end; the lines of LogLines joined by "\n").
// For tests; at most one at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Messages() const;
  // True when some message equals `message` exactly.
  bool Has(std::string_view message) const;
  // Number of messages that contain `part`.
  int CountContaining(std::string_view part) const;
  // True when it should echo lines to standard error as well (default true).
  void set_echo(bool echo) { echo_ = echo; }
  bool echo() const { return echo_; }

  void Add(std::string message);

 private:
  mutable Mutex mu_;
  std::vector<std::string> messages_ GUARDED_BY(mu_);
  std::atomic<bool> echo_{true};
};

}  // namespace taviro::util
