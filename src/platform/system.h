#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "util/status.h"

namespace taviro::platform {

// The figures of one file system as statfs(2) reports them.
struct FsBlocks {
  uint64_t block_size = 0;        // f_bsize, bytes
  uint64_t blocks = 0;            // f_blocks: all blocks
  uint64_t free_blocks = 0;       // f_bfree: free blocks, the reserved ones included
  uint64_t available_blocks = 0;  // f_bavail: free blocks an unprivileged user may take
};

// What the checks ask of the host: kernel files, file-system figures, the wall clock
// and the host name. Implementations are safe to share between threads.
class System {
 public:
  virtual ~System() = default;

  // Reads the whole file at `path` (absolute, as the kernel names it, e.g.
  // "/proc/meminfo") into `*text`. On failure returns an error that names `path`
  // as given and the reason, e.g. "open /proc/meminfo: no such file or directory".
  virtual util::Status ReadFile(const std::string& path, std::string* text) = 0;

  // Fills `*blocks` for the file system that holds `path`. On failure returns an
  // error such as "statfs /nope: no such file or directory".
  virtual util::Status StatFs(const std::string& path, FsBlocks* blocks) = 0;

  // The wall clock; for timestamps only, never for time limits.
  virtual std::chrono::system_clock::time_point Now() = 0;

  // The kernel's host name. On failure returns the error of the call.
  virtual util::Status HostName(std::string* name) = 0;

  // The real host, files read from "/". Lives for the whole process.
  static System& Default();
};

// The real host, with the files of ReadFile looked up under `root` (so tests can point
// the kernel files at a fixture directory: root "/tmp/x" reads "/proc/stat" from
// "/tmp/x/proc/stat"). StatFs takes its path as given. Stateless after construction.
class HostSystem : public System {
 public:
  explicit HostSystem(std::string root = "/");

  util::Status ReadFile(const std::string& path, std::string* text) override;
  util::Status StatFs(const std::string& path, FsBlocks* blocks) override;
  std::chrono::system_clock::time_point Now() override;
  util::Status HostName(std::string* name) override;

  // The most ReadFile returns; kernel files are far smaller, this bounds odd paths.
  static constexpr size_t kMaxFileSize = 16 << 20;

 private:
  const std::string root_;  // without a trailing "/"; empty for "/"
};

}  // namespace taviro::platform
