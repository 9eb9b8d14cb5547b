#pragma once
// For tests only: a fresh directory under /tmp, removed with its content at the end.

#include <stdlib.h>

#include <fstream>
#include <string>

namespace taviro::checks {

class TestTempDir {
 public:
  TestTempDir() {
    char tmpl[] = "/tmp/checks_test.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TestTempDir() {
    if (path_ != "/tmp") std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `text` to `rel` (starting with "/") under the directory, making parents.
  void Write(const std::string& rel, const std::string& text) const {
    const std::string full = path_ + rel;
    std::system(("mkdir -p '" + full.substr(0, full.rfind('/')) + "'").c_str());
    std::ofstream(full, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

}  // namespace taviro::checks
