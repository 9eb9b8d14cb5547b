/*
 * Implements System over the real host. ReadFile joins a root, fixed at construction, to the
 * requested path and reads until end of file under a size cap. StatFs and HostName wrap their
 * system calls, and Now returns the wall clock. Calls to open, read and statfs are retried on
 * EINTR, and error texts name the path as the caller gave it, followed by the lower-case errno
 * text.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/errno_text.h"
#include "util/never_destroyed.h"

namespace taviro::platform {

namespace {

// Builds "<op> <path>: <reason>", for example "read /proc/dir: is a directory".
std::string PathError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + util::LowerErrnoText(err);
}

}  // namespace

System& System::Default() {
  static util::NeverDestroyed<HostSystem> host("/");  // used until exit
  return *host;
}

// Trailing slashes are stripped, so "/" becomes empty and "/tmp/x//" becomes "/tmp/x", and the
// join in ReadFile never doubles a slash.
HostSystem::HostSystem(std::string root)
    : root_([&root] {
        while (!root.empty() && root.back() == '/') root.pop_back();
        return std::move(root);
      }()) {}

util::Status HostSystem::ReadFile(const std::string& path, std::string* text) {
  text->clear();
  // A path without a leading "/" gets one inserted: root "/tmp/x" with "proc/stat" gives
  // "/tmp/x/proc/stat".
  const std::string full = root_ + (path.empty() || path[0] != '/' ? "/" : "") + path;
  int fd;
  do {
    fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::Status::Error(PathError("open", path, errno));

  // Kernel files report a size of 0, so read until the end rather than by size.
  char buf[4096];
  util::Status status;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = util::Status::Error(PathError("read", path, errno));
      break;
    }
    if (n == 0) break;
    // The size is checked before appending, so text never grows past kMaxFileSize; a read that
    // would pass it fails with EFBIG.
    if (text->size() + static_cast<size_t>(n) > kMaxFileSize) {
      status = util::Status::Error(PathError("read", path, EFBIG));
      break;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // After a failed read the caller never sees part of a file.
  if (!status.ok()) text->clear();
  return status;
}

util::Status HostSystem::StatFs(const std::string& path, FsBlocks* blocks) {
  struct statfs st;
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return util::Status::Error(PathError("statfs", path, errno));
  blocks->block_size = static_cast<uint64_t>(st.f_bsize);
  blocks->blocks = static_cast<uint64_t>(st.f_blocks);
  blocks->free_blocks = static_cast<uint64_t>(st.f_bfree);
  blocks->available_blocks = static_cast<uint64_t>(st.f_bavail);
  return util::Status::OK();
}

std::chrono::system_clock::time_point HostSystem::Now() { return std::chrono::system_clock::now(); }

util::Status HostSystem::HostName(std::string* name) {
  // The buffer is zeroed and one byte is held back from gethostname, so the name stays
  // NUL-terminated even when it is truncated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return util::Status::Error("gethostname: " + util::LowerErrnoText(errno));
  }
  *name = buf;
  return util::Status::OK();
}

}  // namespace taviro::platform
