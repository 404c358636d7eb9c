// Helpers shared by the application-core tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/log_capture.hpp"

namespace lumaro::testing {

/** A temporary folder removed at the end of the test. */
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // The process id and a random number keep test programs that run at the same time in separate
    // folders.
    path_ = std::filesystem::temp_directory_path() /
            ("lumaro-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which would end the program
    // from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The parent folder must exist, and a failed write is not reported.
inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

}  // namespace lumaro::testing
