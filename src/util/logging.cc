#include "util/logging.h"

#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "util/escape.h"
#include "util/mutex.h"

namespace taviro::util {
namespace {

Mutex g_write_mu;
std::atomic<LogCapture*> g_capture{nullptr};

bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '"' || c == '\'' || c == '\t' ||
         c == '\n' || c == '\r' || c == '<' || c == '>';
}

void WriteAll(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  // A line of at most PIPE_BUF bytes goes out in one write() without the lock: the
  // kernel keeps such a write whole on a pipe, a file or a socket, so lines cannot
  // interleave. Hundreds of threads log; a shared lock made them queue and sleep on
  // each other. Only a longer line, or the rest of a write cut short, takes the lock.
  if (left <= PIPE_BUF) {
    ssize_t n;
    do {
      n = ::write(STDERR_FILENO, p, left);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) == left) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
  MutexLock lock(g_write_mu);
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

// Calls `append` with the consecutive pieces of `text` in which the password of every
// "scheme://user:password@" is replaced by "xxxxx", so that callers build one string
// without an intermediate copy.
template <typename Append>
void ForEachMaskedPiece(std::string_view text, Append append) {
  size_t scheme_end = text.find("://");
  size_t copied = 0;
  while (scheme_end != std::string_view::npos) {
    size_t authority = scheme_end + 3;
    size_t end = authority;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string_view::npos && at >= authority && at < end) {
      size_t colon = text.find(':', authority);
      if (colon != std::string_view::npos && colon < at) {
        append(text.substr(copied, colon + 1 - copied));
        append("xxxxx");
        copied = at;
      }
    }
    scheme_end = text.find("://", end);
  }
  append(text.substr(copied));
}

// Appends `text` masked and kept on one line.
void AppendMaskedLine(std::string_view text, std::string* out) {
  ForEachMaskedPiece(text, [out](std::string_view piece) { AppendOneLine(piece, out); });
}

// The line prefix of this second; it only changes once a second, so each thread keeps
// the last one.
const std::string& CurrentPrefix() {
  thread_local long long cached_second = -1;
  thread_local std::string cached_prefix;
  auto now = std::chrono::system_clock::now();
  long long second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != cached_second) {
    cached_prefix = LogPrefix(second);
    cached_second = second;
  }
  return cached_prefix;
}

// Hands the finished text (prefix, lines, final line end) to the capture and to
// standard error.
void Emit(const std::string& prefix, std::string text) {
  if (LogCapture* capture = g_capture.load(std::memory_order_acquire)) {
    capture->Add(text.substr(prefix.size(), text.size() - prefix.size() - 1));
    if (!capture->echo()) return;
  }
  WriteAll(text);
}

}  // namespace

std::string MaskUrlPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachMaskedPiece(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

std::string LogPrefix(long long unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  localtime_r(&t, &local);
  // Written digit by digit rather than through the formatter: this runs on every
  // thread's first line and once a second after, and the formatter's call chain is
  // what would otherwise decide how much stack each of thousands of threads touches.
  char text[32];
  char* p = text;
  auto put = [&p](long long value, int width) {
    if (value < 0) {
      *p++ = '-';
      value = -value;
    }
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < 20);
    for (int i = n; i < width; ++i) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
  };
  put(local.tm_year + 1900LL, 4);
  *p++ = '/';
  put(local.tm_mon + 1, 2);
  *p++ = '/';
  put(local.tm_mday, 2);
  *p++ = ' ';
  put(local.tm_hour, 2);
  *p++ = ':';
  put(local.tm_min, 2);
  *p++ = ':';
  put(local.tm_sec, 2);
  *p++ = ' ';
  return std::string(text, static_cast<size_t>(p - text));
}

void Log(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const std::string& prefix = CurrentPrefix();
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix);
  AppendMaskedLine(message, &line);
  line.push_back('\n');
  Emit(prefix, std::move(line));
}

void LogLines(std::initializer_list<std::string_view> lines) {
  const std::string& prefix = CurrentPrefix();
  size_t size = prefix.size();
  for (std::string_view line : lines) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  text.append(prefix);
  for (std::string_view line : lines) {
    AppendMaskedLine(line, &text);
    text.push_back('\n');
  }
  if (lines.size() == 0) text.push_back('\n');
  Emit(prefix, std::move(text));
}

void LogFatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

LogCapture::LogCapture() { g_capture.store(this, std::memory_order_release); }

LogCapture::~LogCapture() { g_capture.store(nullptr, std::memory_order_release); }

void LogCapture::Add(std::string message) {
  MutexLock lock(mu_);
  messages_.push_back(std::move(message));
}

std::vector<std::string> LogCapture::Messages() const {
  MutexLock lock(mu_);
  return messages_;
}

bool LogCapture::Has(std::string_view message) const {
  MutexLock lock(mu_);
  for (const auto& m : messages_)
    if (m == message) return true;
  return false;
}

int LogCapture::CountContaining(std::string_view part) const {
  MutexLock lock(mu_);
  int n = 0;
  for (const auto& m : messages_)
    if (m.find(part) != std::string::npos) ++n;
  return n;
}

}  // namespace taviro::util
