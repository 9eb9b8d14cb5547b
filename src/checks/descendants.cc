#include "checks/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/errno_text.h"

namespace taviro::checks {
namespace {

struct ProcessLink {
  pid_t pid;
  pid_t parent;
  pid_t group;
};

// Reads the parent and process group of `pid` from /proc/<pid>/stat; false when the
// process is gone. The name field may hold any byte, ")" included, so the fields are
// read after its last ")": " S <ppid> <pgrp> ...".
bool ReadLink(pid_t pid, ProcessLink* link) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view text(buf, static_cast<size_t>(n));
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 4 >= text.size()) return false;
  const char* p = text.data() + close_paren + 4;
  const char* end = text.data() + text.size();
  int parent = 0, group = 0;
  auto parsed = std::from_chars(p, end, parent);
  if (parsed.ec != std::errc() || parsed.ptr == end) return false;
  if (std::from_chars(parsed.ptr + 1, end, group).ec != std::errc()) return false;
  *link = {pid, parent, group};
  return true;
}

// Every process of the host with its parent and group.
std::vector<ProcessLink> ScanProcesses() {
  std::vector<ProcessLink> links;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return links;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    int pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    ProcessLink link;
    if (ReadLink(pid, &link)) links.push_back(link);
  }
  ::closedir(dir);
  return links;
}

}  // namespace

util::Status BecomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return util::Status::Error("prctl(PR_SET_CHILD_SUBREAPER): " + util::LowerErrnoText(errno));
  }
  return util::Status::OK();
}

int ReapAdoptedOrphans() {
  int reaped = 0;
  for (;;) {
    int status;
    pid_t pid = ::waitpid(-1, &status, WNOHANG | __WNOTHREAD);
    if (pid > 0) {
      ++reaped;
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return reaped;
  }
}

void KillProcessTree(pid_t root) {
  // A stopped parent collects no child, so the pid of every member found below one
  // stays its own until the kill: none can be reused by an unrelated process.
  std::unordered_set<pid_t> tree{root};
  std::vector<pid_t> order{root};
  ::kill(-root, SIGSTOP);  // the group may hold orphans that left the tree
  ::kill(root, SIGSTOP);
  // Each pass finds the children of what is stopped so far; a bounded number of passes
  // ends even a tree that keeps changing under the scan.
  for (int pass = 0; pass < 64; ++pass) {
    bool grew = false;
    std::vector<ProcessLink> links = ScanProcesses();
    for (bool again = true; again;) {
      again = false;
      for (const ProcessLink& link : links) {
        const bool member = tree.count(link.parent) != 0 || link.group == root;
        if (member && tree.insert(link.pid).second) {
          ::kill(link.pid, SIGSTOP);
          order.push_back(link.pid);
          again = grew = true;
        }
      }
    }
    if (!grew) break;
  }
  // Children before their parents: each dies while its parent, still stopped, holds its
  // pid. The root has not been collected, so neither its pid nor its group id can have
  // been reused.
  for (auto it = order.rbegin(); it != order.rend(); ++it) ::kill(*it, SIGKILL);
  ::kill(-root, SIGKILL);
}

}  // namespace taviro::checks
