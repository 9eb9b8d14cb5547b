#pragma once

#include <chrono>
#include <condition_variable>

#include "tools/coordinator/store.h"
#include "util/mutex.h"
#include "util/thread.h"
#include "util/thread_annotations.h"

namespace taviro::coordinator_server {

// Removes the results received longer ago than `age`, on a thread of its own: once every
// `period`, in batches of at most `batch` results with a short pause between them, so
// that storing new results is held up only briefly. A failure is logged and tried again
// next period. `store` must outlive it.
class Retention {
 public:
  Retention(Store* store, std::chrono::seconds age,
            std::chrono::milliseconds period = std::chrono::minutes(1), int batch = 1000);
  ~Retention();  // stops
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  util::Status Start();
  // Returns promptly, also in the middle of a round. Safe to call twice.
  void Stop();

 private:
  void Run();
  // One round; false when Stop was called meanwhile.
  bool RemoveOld();
  // Waits for `d` to pass; false when Stop was called meanwhile.
  bool Pause(std::chrono::milliseconds d);

  Store* const store_;
  const std::chrono::seconds age_;
  const std::chrono::milliseconds period_;
  const int batch_;
  util::Mutex mu_;
  std::condition_variable cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  util::Thread thread_;
};

}  // namespace taviro::coordinator_server
