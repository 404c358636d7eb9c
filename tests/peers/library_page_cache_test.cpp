// The compressed "library" pages kept for the current list and version.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <set>
#include <thread>
#include <vector>

#include "peers/library_page_cache.hpp"

namespace lumaro {
namespace {

// Checks that compressed library pages are shared between equal requests, replaced when the list
// or version changes, held within a byte budget, and built once when several threads ask together.
// `songs` makes a new list on each call, so two calls give two distinct lists. `expectedJson`
// builds the page without the cache, and `gunzip` unpacks the cached bytes to compare with it.
// Sharing is judged by comparing `gzip` pointers, content by comparing the unpacked text.
std::string gunzip(const std::string& data) {
  auto* d = libdeflate_alloc_decompressor();
  // libdeflate needs the whole output buffer up front, so a page that unpacks to more than 8 << 20
  // = 8,388,608 bytes fails the expectation below.
  std::string out(8 << 20, '\0');
  std::size_t size = 0;
  const auto r =
      libdeflate_gzip_decompress(d, data.data(), data.size(), out.data(), out.size(), &size);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
  out.resize(size);
  return out;
}

TrackList songs(int count, const std::string& titlePrefix = "Song ") {
  auto records = std::make_shared<std::vector<TrackInfo>>();
  for (int i = 0; i < count; ++i) {
    TrackInfo t;
    t.Rel = "Artist/Album/" + std::to_string(1000 + i) + ".mp3";
    t.ID = trackID(t.Rel);
    t.Title = titlePrefix + std::to_string(10000 + i);  // one width: pages of one size
    t.Artist = "Artist";
    t.Album = "Album";
    t.Folder = "Artist/Album";
    t.Ext = ".mp3";
    t.Size = 1000 + i;
    records->push_back(t);
  }
  return records;
}

std::string expectedJson(const LibrarySnapshot& snapshot, std::int64_t offset, std::int64_t limit) {
  return buildLibraryPage(snapshot, offset, limit).json;
}

TEST(LibraryPageCache, SharesAPageUntilTheListOrVersionChanges) {
  LibraryPageCache cache;
  const LibrarySnapshot first{songs(300), "0000000000000001"};
  const LibraryPageCache::Page page = cache.get(first, 10, 20);
  EXPECT_EQ(page.offset, 10);
  EXPECT_EQ(page.end, 30);
  EXPECT_EQ(page.total, 300);
  ASSERT_NE(page.gzip, nullptr);
  EXPECT_EQ(gunzip(*page.gzip), expectedJson(first, 10, 20));
  // The same page, also when asked for with other numbers that mean the same songs.
  EXPECT_EQ(cache.get(first, 10, 20).gzip, page.gzip);
  // The snapshot object is new but points at the same list with an equal version, so a page can't
  // be tied to the snapshot's own address.
  EXPECT_EQ(cache.get(LibrarySnapshot{first.tracks, first.version}, 10, 20).gzip, page.gzip);
  const LibraryPageCache::Page all = cache.get(first, 0, 0);
  // Limit 0 means up to the end, so with 300 songs it names the same page as limit 300.
  EXPECT_EQ(cache.get(first, 0, 300).gzip, all.gzip);
  // A negative offset lands at the end: -1 with limit 5 is the empty page 300-300, as is offset
  // 300.
  EXPECT_EQ(cache.get(first, -1, 5).gzip, cache.get(first, 300, 0).gzip);

  // A new version of the same list, and a new list under the same version text: new pages.
  const LibrarySnapshot newVersion{first.tracks, "0000000000000002"};
  const LibraryPageCache::Page second = cache.get(newVersion, 10, 20);
  EXPECT_NE(second.gzip, page.gzip);
  EXPECT_EQ(gunzip(*second.gzip), expectedJson(newVersion, 10, 20));
  // Only the list differs here; the changed titles make a stale page visible in its text.
  const LibrarySnapshot newList{songs(300, "Renamed "), newVersion.version};
  const LibraryPageCache::Page third = cache.get(newList, 10, 20);
  EXPECT_EQ(gunzip(*third.gzip), expectedJson(newList, 10, 20));
  EXPECT_NE(gunzip(*third.gzip), gunzip(*second.gzip));
  // Only the current list's pages are kept.
  EXPECT_EQ(cache.keptBytes(), third.gzip->size());

  // No list at all, and back.
  const LibrarySnapshot none{nullptr, ""};
  EXPECT_EQ(gunzip(*cache.get(none, 0, 0).gzip),
            "{\"offset\":0,\"total\":0,\"tracks\":null,\"version\":\"\"}\n");
  EXPECT_EQ(gunzip(*cache.get(newList, 10, 20).gzip), expectedJson(newList, 10, 20));
}

TEST(LibraryPageCache, KeepsNoMoreThanItsBudgetDroppingTheLeastRecentlyUsed) {
  const LibrarySnapshot snapshot{songs(2000), "00000000000000aa"};
  const std::size_t pageSize = LibraryPageCache().get(snapshot, 0, 100).gzip->size();
  // Three and a half pages: room for three but not four, with the half absorbing small differences
  // in compressed size.
  LibraryPageCache cache(pageSize * 3 + pageSize / 2);
  std::vector<std::shared_ptr<const std::string>> pages;
  for (int i = 0; i < 3; ++i)
    pages.push_back(cache.get(snapshot, i * 100, 100).gzip);
  EXPECT_EQ(cache.get(snapshot, 0, 100).gzip, pages[0]);  // now the most recently used
  for (int i = 3; i < 10; ++i) {
    // Page 0 was just used again, so the fourth page pushes out page 1 first.
    pages.push_back(cache.get(snapshot, i * 100, 100).gzip);
    EXPECT_LE(cache.keptBytes(), pageSize * 3 + pageSize / 2);
    EXPECT_GT(cache.keptBytes(), 0u);
  }
  EXPECT_EQ(cache.get(snapshot, 900, 100).gzip, pages[9]);
  // `pages` still holds the old page 1, so its address can't be reused and a different pointer
  // proves a new build.
  EXPECT_NE(cache.get(snapshot, 100, 100).gzip, pages[1]);  // dropped, built again
  EXPECT_EQ(gunzip(*cache.get(snapshot, 100, 100).gzip), expectedJson(snapshot, 100, 100));

  // A page beyond the whole budget is answered, not kept.
  const std::size_t before = cache.keptBytes();
  const LibraryPageCache::Page whole = cache.get(snapshot, 0, 0);
  EXPECT_EQ(gunzip(*whole.gzip), expectedJson(snapshot, 0, 0));
  EXPECT_EQ(cache.keptBytes(), before);
  // `whole` keeps the first answer alive, so a second build must have another address.
  EXPECT_NE(cache.get(snapshot, 0, 0).gzip, whole.gzip);
}

TEST(LibraryPageCache, RequestsAtOnceShareOneBuild) {
  LibraryPageCache cache;
  const LibrarySnapshot snapshot{songs(5000), "00000000000000bb"};
  std::vector<std::shared_ptr<const std::string>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes a slot of its own, so `got` needs no lock; it is read only after the joins.
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = cache.get(snapshot, 0, 0).gzip; });
  for (auto& t : threads)
    t.join();
  for (const auto& page : got)
    EXPECT_EQ(page, got[0]);
  EXPECT_EQ(gunzip(*got[0]), expectedJson(snapshot, 0, 0));
}

}  // namespace
}  // namespace lumaro
