// The scan of a folder whose listing breaks off partway, as a failing drive's does: the test
// program's own readdir stands in for the system's, which only a POSIX system allows.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "library/library_impl.hpp"
#include "scan_support.hpp"

namespace lumaro {
namespace {

using namespace test;

/** Makes the listing of one folder break off with an input/output error after `entries`
 *  entries, as a failing drive does, while it lives. It works through the test program's own
 *  readdir, which stands in for the system's. */
class ListingFailure {
 public:
  ListingFailure(const fs::path& folder, int entries);
  ~ListingFailure();
};

struct ListingFailureState {
  std::mutex mu;
  std::string folder;          // guarded by mu; empty: no failure
  int entries = 0;             // guarded by mu
  std::map<DIR*, int> listed;  // guarded by mu
  std::atomic<bool> armed{false};
};

ListingFailureState& listingFailure() {
  static ListingFailureState* state = new ListingFailureState;
  return *state;
}

ListingFailure::ListingFailure(const fs::path& folder, int entries) {
  ListingFailureState& state = listingFailure();
  std::lock_guard lock(state.mu);
  state.folder = fs::canonical(folder).string();
  state.entries = entries;
  state.listed.clear();
  state.armed = true;
}

ListingFailure::~ListingFailure() {
  ListingFailureState& state = listingFailure();
  std::lock_guard lock(state.mu);
  state.armed = false;
  state.folder.clear();
}

}  // namespace
}  // namespace lumaro

extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  auto& state = lumaro::listingFailure();
  if (state.armed) {
    char path[4096];
    const std::string fd = "/proc/self/fd/" + std::to_string(::dirfd(dir));
    const ssize_t n = ::readlink(fd.c_str(), path, sizeof path);
    std::lock_guard lock(state.mu);
    if (n > 0 && std::string(path, static_cast<std::size_t>(n)) == state.folder &&
        state.listed[dir]++ >= state.entries) {
      errno = EIO;
      return nullptr;
    }
  }
  return real(dir);
}

namespace lumaro {
namespace {

TEST(Scan, RootListingThatBreaksOffIsAFailureOfTheRoot) {
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "songs known" : "first scan");
    MusicSetup s;
    for (int i = 0; i < 10; ++i)
      s.song("s" + std::to_string(i) + ".mp3");
    Library library(s.cache);
    if (known) scanAndWait(library, s.music);
    {
      // Eight entries (with "." and "..") are listed, then the drive fails: a shortened list
      // of more than half the known songs must not replace them.
      ListingFailure failure(s.music, 8);
      scanAndWait(library, s.music);
    }
    EXPECT_EQ(rels(library).size(), known ? 10u : 0u);
    EXPECT_TRUE(library.Stats().Waiting);
    EXPECT_EQ(library.Stats().Error, "the music folder can't be read right now: list " +
                                         s.music.string() + ": input/output error");
  }
}

TEST(SafeJoin, NamesThatOnlyWindowsReadAsPathsAreSongsHere) {
  // A backslash and a drive letter's colon are plain characters in a POSIX name: such songs
  // are listed, and must be read (and their folder pictures found) like any other.
  const std::vector<std::string> songs = {
      "\\lead.mp3", "D:Ream/song.mp3", "C:\\x.mp3", "a\\..\\..\\b.mp3", "x/E:/y.mp3",
  };
  MusicSetup s;
  for (const std::string& rel : songs)
    s.song(rel);
  writeFile(s.music / "D:Ream" / "cover.jpg", "folder picture");
  Library library(s.cache);
  scanAndWait(library, s.music);
  std::vector<std::string> sorted = songs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(rels(library), sorted);
  const fs::path root = fs::canonical(s.music);
  for (const std::string& rel : songs) {
    SCOPED_TRACE(rel);
    const Result<LookupResult> found = library.Lookup(trackID(rel));
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found.value().path, (root / rel).string());
    const Result<std::string> joined = safeJoin(s.music.string(), rel);
    EXPECT_EQ(joined.ok() ? joined.value() : joined.error().message, (root / rel).string());
  }
  const Result<std::string> art = library.Artwork(trackID("D:Ream/song.mp3"));
  EXPECT_EQ(art.ok() ? art.value() : art.error().message, "folder picture");
}

}  // namespace
}  // namespace lumaro
