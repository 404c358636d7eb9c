// One page of the song list as the "library" request answers it, and its gzip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "library/library.hpp"

namespace lumaro {

struct LibraryPage {
  std::int64_t offset = 0;  // first song of the page
  std::int64_t end = 0;     // one past the last song
  std::int64_t total = 0;   // songs in the list
  /** {"offset","total","tracks","version"} on one line, followed by a line feed. */
  std::string json;
};

/** The page of `snapshot` from `offset` with `limit` songs: an offset below 0 or beyond the end
 *  means the end, a limit of 0 or less (or beyond the end) means every song from the offset.
 *  "tracks" is null when the library holds no list at all. */
LibraryPage buildLibraryPage(const LibrarySnapshot& snapshot, std::int64_t offset,
                             std::int64_t limit);

/** A gzip stream (RFC 1952) of `data` at the fastest compression level. */
std::string gzipFastest(std::string_view data);

}  // namespace lumaro
