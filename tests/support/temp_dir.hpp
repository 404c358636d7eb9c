// Temporary folders and small file helpers for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace lumaro::testing {

/** A fresh folder under the system's temporary folder, removed with everything in it. */
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /** The path as UTF-8 (on Windows, path::string() would give the ANSI code page). */
  std::string str() const {
    const std::u8string text = path_.u8string();
    return std::string(text.begin(), text.end());
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/** Writes `bytes` to `path`, creating the parent folders. */
void writeFile(const std::filesystem::path& path, const std::string& bytes);
/** The whole content of `path`; empty when it can't be read. */
std::string readFile(const std::filesystem::path& path);

}  // namespace lumaro::testing
