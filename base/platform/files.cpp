// The parts of the file layer that the platform files share: built on RandomAccessFile.
#include <algorithm>

#include "base/platform/files.hpp"

namespace lumaro::platform {

Result<std::string> readSmallRegularFile(const std::string& path, std::int64_t limit, Links links,
                                         std::size_t spareCapacity) {
  Result<RandomAccessFile> file = RandomAccessFile::open(path, links);
  if (!file) return file.error();
  const std::int64_t size = file.value().size();
  if (size >= limit) {
    Error error("open " + path + ": too large");
    error.kind = "too_large";
    return error;
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(size) + spareCapacity);
  content.resize(static_cast<std::size_t>(size));
  // Never more than the size seen when the file was checked, however it grows meanwhile.
  content.resize(file.value().readAt(content.data(), content.size(), 0));
  return content;
}

}  // namespace lumaro::platform
