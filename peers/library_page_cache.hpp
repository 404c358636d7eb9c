// The compressed "library" pages of the current song list, shared by every channel. The first
// request for a page builds it (its JSON written into a buffer kept for the next build, then
// gzipped); later requests for the same page of the same list, from any phone, get the same
// bytes at once. A new list or version drops every page of the old one, and the pages kept
// never take more than a fixed budget: the least recently used go first.
//
// Thread safety: every operation may be called from any thread. `mu_` guards what is kept and
// is held only to look up, insert and evict; `buildMu_` lets one page be built at a time, with
// the build's buffers and compressor, and is taken before `mu_`, never under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "library/library.hpp"
#include "peers/library_page.hpp"

namespace lumaro {

class LibraryPageCache {
 public:
  /** `budget`: the most compressed bytes kept for later requests. */
  explicit LibraryPageCache(std::size_t budget = 16 << 20);
  LibraryPageCache(const LibraryPageCache&) = delete;
  LibraryPageCache& operator=(const LibraryPageCache&) = delete;

  struct Page : PageBounds {
    /** The gzip stream of the page's JSON; empty when it couldn't be compressed. */
    std::shared_ptr<const std::string> gzip;
  };

  /** The page of `snapshot` from `offset` with `limit` songs (as pageBounds reads them). */
  Page get(const LibrarySnapshot& snapshot, std::int64_t offset, std::int64_t limit);

  /** Compressed bytes kept now. */
  std::size_t keptBytes() const;

 private:
  struct Kept {
    std::shared_ptr<const std::string> gzip;
    std::uint64_t lastUse = 0;
  };
  using Key = std::pair<std::int64_t, std::int64_t>;  // offset, end

  /** Whether the pages kept are those of `snapshot`; drops them when not. Called with mu_. */
  void followLocked(const LibrarySnapshot& snapshot);
  std::shared_ptr<const std::string> findLocked(const Key& key);

  const std::size_t budget_;

  mutable std::mutex mu_;
  /** The list the kept pages belong to: its address while it lives, and its version. */
  const TrackTable* listAddress_ = nullptr;  // guarded by mu_
  std::weak_ptr<const TrackTable> list_;     // guarded by mu_
  std::string version_;                      // guarded by mu_
  bool following_ = false;                   // guarded by mu_
  std::map<Key, Kept> kept_;                 // guarded by mu_
  std::size_t keptBytes_ = 0;                // guarded by mu_
  std::uint64_t uses_ = 0;                   // guarded by mu_

  std::mutex buildMu_;
  ByteBuffer json_;            // guarded by buildMu_
  ByteBuffer compressed_;      // guarded by buildMu_
  GzipCompressor compressor_;  // guarded by buildMu_
};

}  // namespace lumaro
