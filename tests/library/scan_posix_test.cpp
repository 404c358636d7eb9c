// The scan of a folder whose listing breaks off partway, as a failing drive's does: the test
// program's own readdir stands in for the system's, which only a POSIX system allows.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumaro
