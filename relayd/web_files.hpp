// The web app the relay serves at its root: every file of one folder, read into memory when the
// relay starts (and again on SIGHUP). Answers come from memory only, so no request can reach a
// file outside the folder, whatever its path says, and a file changed on disk never shows half.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "relayd/http_front.hpp"

namespace lumaro::relayd {

class WebFiles {
 public:
  /** Most bytes kept: a web app is small, and this is memory of every relay process. */
  static constexpr std::int64_t kLimit = 32 * 1024 * 1024;

  /** Reads every regular file below `folder` (dot folders and links are skipped). A folder
   *  that doesn't exist gives no files; one that holds more than kLimit bytes is refused. */
  static Result<WebFiles> load(const std::string& folder);

  /** The answer for a URL path: "/" and "/index.html" give index.html; none for a path that
   *  names no file. */
  std::optional<StaticAnswer> find(std::string_view path) const;

  std::size_t count() const { return files_.size(); }

 private:
  struct File {
    std::string contentType;
    std::string body;
  };
  std::map<std::string, File, std::less<>> files_;  // by "/"-separated path, with a leading "/"
};

/** The content type of a file name, by its extension. */
std::string contentTypeOf(std::string_view name);

}  // namespace lumaro::relayd
