#pragma once
// For tests only: the soft limit on open files of the process, lowered for as long as
// the object lives (or until Restore).

#include <sys/resource.h>

namespace taviro {

class TestFileLimit {
 public:
  explicit TestFileLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    rlimit low = old_;
    low.rlim_cur = soft;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~TestFileLimit() { Restore(); }
  TestFileLimit(const TestFileLimit&) = delete;
  TestFileLimit& operator=(const TestFileLimit&) = delete;

  // False when the limit could not be read or lowered.
  bool lowered() const { return lowered_; }

  // Puts the old limit back now, for checks that need descriptors again.
  void Restore() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &old_);
    lowered_ = false;
  }

 private:
  rlimit old_{};
  bool lowered_ = false;
};

}  // namespace taviro
