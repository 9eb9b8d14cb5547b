#pragma once
// For tests only: a fresh directory in the temporary folder, removed with everything in
// it when the object goes.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace taviro {

class TestTempDir {
 public:
  TestTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "taviro_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TestTempDir() {
    std::error_code ignored;  // nothing useful to do about a failure at the end of a test
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  // Empty when no directory could be made.
  const std::string& path() const { return path_; }

  // Writes `text` to `rel` (starting with "/") under the directory, making parents.
  void Write(const std::string& rel, const std::string& text) const {
    const std::filesystem::path full = path_ + rel;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

}  // namespace taviro
