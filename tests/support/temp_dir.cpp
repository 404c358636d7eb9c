#include "tests/support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace lumaro::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device random;
  path_ = fs::temp_directory_path() /
          ("lumaro-test-" + std::to_string(random()) + "-" + std::to_string(random()));
  fs::create_directories(path_);
}

namespace {

/** Removes `dir` and what it holds, one pass per folder, ignoring failures. Unlike
 *  std::filesystem::remove_all, it never lists a folder again: on Windows a file that is still
 *  open (the log) is only marked for deletion and stays listed, and libstdc++'s remove_all for
 *  mingw-w64 then lists and removes it again without end. */
void removeTree(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) {
    if (fs::symlink_status(entry, ec).type() == fs::file_type::directory) {
      removeTree(entry);
    } else {
      fs::remove(entry, ec);
    }
  }
  fs::remove(dir, ec);
}

}  // namespace

TempDir::~TempDir() {
  removeTree(path_);
}

void writeFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace lumaro::testing
