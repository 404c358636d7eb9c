#include "peers/library_page_cache.hpp"

namespace lumaro {

namespace {

/** Build buffers larger than this are given back after the build instead of being kept for the
 *  next one (a page of several hundred thousand songs). */
constexpr std::size_t kKeptBufferBytes = 64 << 20;

}  // namespace

LibraryPageCache::LibraryPageCache(std::size_t budget) : budget_(budget) {}

std::size_t LibraryPageCache::keptBytes() const {
  std::lock_guard lock(mu_);
  return keptBytes_;
}

void LibraryPageCache::followLocked(const LibrarySnapshot& snapshot) {
  const TrackTable* address = snapshot.tracks.get();
  // The address alone could be a new list's where an old one was freed; the weak pointer tells
  // them apart.
  const bool same = following_ && address == listAddress_ && snapshot.version == version_ &&
                    (address == nullptr || !list_.expired());
  if (same) return;
  kept_.clear();
  keptBytes_ = 0;
  following_ = true;
  listAddress_ = address;
  list_ = snapshot.tracks.shared();
  version_ = snapshot.version;
}

std::shared_ptr<const std::string> LibraryPageCache::findLocked(const Key& key) {
  const auto it = kept_.find(key);
  if (it == kept_.end()) return nullptr;
  it->second.lastUse = ++uses_;
  return it->second.gzip;
}

LibraryPageCache::Page LibraryPageCache::get(const LibrarySnapshot& snapshot, std::int64_t offset,
                                             std::int64_t limit) {
  Page page;
  static_cast<PageBounds&>(page) = pageBounds(snapshot, offset, limit);
  const Key key{page.offset, page.end};
  {
    std::lock_guard lock(mu_);
    followLocked(snapshot);
    if ((page.gzip = findLocked(key))) return page;
  }

  std::lock_guard build(buildMu_);
  {
    // Built by the request this one waited for?
    std::lock_guard lock(mu_);
    followLocked(snapshot);
    if ((page.gzip = findLocked(key))) return page;
  }
  writeLibraryPage(json_, snapshot, page);
  const bool compressed = compressor_.compress(json_.view(), compressed_);
  page.gzip =
      std::make_shared<const std::string>(compressed ? compressed_.view() : std::string_view());
  if (json_.capacity() > kKeptBufferBytes) json_.release();
  if (compressed_.capacity() > kKeptBufferBytes) compressed_.release();
  if (!compressed) return page;

  std::lock_guard lock(mu_);
  followLocked(snapshot);
  const std::size_t size = page.gzip->size();
  if (size > budget_) return page;
  while (keptBytes_ + size > budget_) {
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    keptBytes_ -= oldest->second.gzip->size();
    kept_.erase(oldest);
  }
  kept_[key] = Kept{page.gzip, ++uses_};
  keptBytes_ += size;
  return page;
}

}  // namespace lumaro
