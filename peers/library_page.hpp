// One page of the song list as the "library" request answers it, and its gzip form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "library/library.hpp"
#include "library/track_json.hpp"

struct libdeflate_compressor;

namespace lumaro {

/** Which songs a page holds. */
struct PageBounds {
  std::int64_t offset = 0;  // first song of the page
  std::int64_t end = 0;     // one past the last song
  std::int64_t total = 0;   // songs in the list
};

/** The page of `snapshot` from `offset` with `limit` songs: an offset below 0 or beyond the end
 *  means the end, a limit of 0 or less (or beyond the end) means every song from the offset. */
PageBounds pageBounds(const LibrarySnapshot& snapshot, std::int64_t offset, std::int64_t limit);

/** Writes the page's JSON into `out` (emptied first): {"offset","total","tracks","version"} on
 *  one line, followed by a line feed. "tracks" is null when the library holds no list at all. */
void writeLibraryPage(ByteBuffer& out, const LibrarySnapshot& snapshot, const PageBounds& page);

struct LibraryPage : PageBounds {
  std::string json;
};

/** The page and its JSON in a string of its own (writeLibraryPage into a fresh buffer). */
LibraryPage buildLibraryPage(const LibrarySnapshot& snapshot, std::int64_t offset,
                             std::int64_t limit);

/** libdeflate at its fastest level, kept for many inputs (its tables are allocated once).
 *  One thread at a time. */
class GzipCompressor {
 public:
  GzipCompressor();
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  /** A gzip stream (RFC 1952) of `data` into `out` (emptied first); false when the
   *  compressor couldn't be allocated. */
  bool compress(std::string_view data, ByteBuffer& out);

 private:
  libdeflate_compressor* compressor_;
};

/** A gzip stream (RFC 1952) of `data` at the fastest compression level. */
std::string gzipFastest(std::string_view data);

}  // namespace lumaro
