// What the scan tests share: a music folder with its settings folder, the scan's relative
// paths, and ways to hold the scan's readers at a point.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "library/audio_file.hpp"
#include "library/library.hpp"

namespace lumaro::test {

using namespace std::chrono_literals;

inline const std::string kNotFound =
    "the music folder can't be found right now (is the drive connected and mounted?)";

/** A music folder and a settings folder for one library. */
struct MusicSetup {
  TempDir temp;
  fs::path music = temp.path() / "Music";
  fs::path cache = temp.path() / "settings" / "library.json";
  MusicSetup() { fs::create_directories(cache.parent_path()); }

  void song(const std::string& rel, const std::string& title = {}) {
    std::string bytes = title.empty() ? "" : id3v2Tag(3, {{"TIT2", title}, {"TPE1", "P"}});
    writeFile(music / rel, bytes + mp3Frame());
  }
};

inline std::vector<std::string> rels(const Library& library) {
  std::vector<std::string> out;
  if (const TrackList list = library.Snapshot().tracks) {
    for (const TrackInfo& t : *list)
      out.push_back(t.Rel);
  }
  return out;
}

inline void scanAndWait(Library& library, const fs::path& dir) {
  library.Scan(dir.string());
  ASSERT_TRUE(library.waitIdle(60s));
}

/** Records the files the library opens for reading while it lives. */
class OpenRecorder {
 public:
  OpenRecorder() {
    setAudioFileOpenObserver([this](const std::string& path) {
      std::lock_guard lock(mu_);
      paths_.insert(path);
    });
  }
  ~OpenRecorder() { setAudioFileOpenObserver(nullptr); }
  /** Their full paths. */
  std::set<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  /** Their file names. */
  std::set<std::string> opened() const {
    std::set<std::string> names;
    for (const std::string& path : paths())
      names.insert(fs::path(path).filename().string());
    return names;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> paths_;
};

/** A gate that blocks the threads that reach it until it is opened. */
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitArrivals(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

}  // namespace lumaro::test
