#include "util/logging.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace taviro::util {
namespace {

std::mutex g_write_mu;
std::atomic<LogCapture*> g_capture{nullptr};

bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '"' || c == '\'' || c == '\t' ||
         c == '\n' || c == '\r' || c == '<' || c == '>';
}

void WriteAll(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_write_mu);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string MaskUrlPasswords(std::string_view text) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  while (scheme_end != std::string_view::npos) {
    size_t authority = scheme_end + 3;
    size_t end = authority;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string_view::npos && at >= authority && at < end) {
      size_t colon = text.find(':', authority);
      if (colon != std::string_view::npos && colon < at) {
        out.append(text.substr(copied, colon + 1 - copied));
        out.append("xxxxx");
        copied = at;
      }
    }
    scheme_end = text.find("://", end);
  }
  out.append(text.substr(copied));
  return out;
}

std::string LogPrefix(long long unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  localtime_r(&t, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void Log(std::string_view message) {
  std::string masked = MaskUrlPasswords(message);
  if (LogCapture* capture = g_capture.load(std::memory_order_acquire)) {
    std::string stored = masked;
    if (!stored.empty() && stored.back() == '\n') stored.pop_back();
    bool echo = capture->echo();
    capture->Add(std::move(stored));
    if (!echo) return;
  }
  // The prefix only changes once a second: keep the last one per thread.
  thread_local long long cached_second = -1;
  thread_local std::string cached_prefix;
  auto now = std::chrono::system_clock::now();
  long long second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != cached_second) {
    cached_prefix = LogPrefix(second);
    cached_second = second;
  }
  std::string line;
  line.reserve(cached_prefix.size() + masked.size() + 1);
  line.append(cached_prefix);
  line.append(masked);
  if (line.back() != '\n') line.push_back('\n');
  WriteAll(line);
}

void LogFatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

LogCapture::LogCapture() { g_capture.store(this, std::memory_order_release); }

LogCapture::~LogCapture() { g_capture.store(nullptr, std::memory_order_release); }

void LogCapture::Add(std::string message) {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.push_back(std::move(message));
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

bool LogCapture::Has(std::string_view message) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& m : messages_)
    if (m == message) return true;
  return false;
}

int LogCapture::CountContaining(std::string_view part) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& m : messages_)
    if (m.find(part) != std::string::npos) ++n;
  return n;
}

}  // namespace taviro::util
