// The in-memory index of one music folder.
//
// Thread safety: every public operation may be called from any thread. One read/write lock
// guards the library's fields and is never held while files are read or written. Published song
// lists are immutable and shared: whoever obtained one may keep reading it without any lock.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "base/threads.hpp"
#include "library/library_stats.hpp"
#include "library/track.hpp"
#include "library/track_table.hpp"

namespace lumaro {

/** A published song list, shared: null when the library holds no list at all. Compared by
 *  identity, like the pointer it is. */
class TrackList {
 public:
  TrackList() = default;
  TrackList(std::nullptr_t) {}                        // NOLINT(google-explicit-constructor)
  TrackList(std::shared_ptr<const TrackTable> table)  // NOLINT(google-explicit-constructor)
      : table_(std::move(table)) {}
  /** A list packed from plain records, in the order of their relative paths (tests and tools
   *  build lists this way). */
  template <typename Records>
  requires std::same_as<std::remove_const_t<Records>, std::vector<TrackInfo>> TrackList(
      const std::shared_ptr<Records>& records)  // NOLINT(google-explicit-constructor)
      : table_(records ? pack(*records) : nullptr) {}

  const TrackTable* get() const { return table_.get(); }
  const TrackTable& operator*() const { return *table_; }
  const TrackTable* operator->() const { return table_.get(); }
  explicit operator bool() const { return table_ != nullptr; }
  const std::shared_ptr<const TrackTable>& shared() const { return table_; }

  friend bool operator==(const TrackList& a, const TrackList& b) { return a.table_ == b.table_; }
  friend bool operator==(const TrackList& a, std::nullptr_t) { return a.table_ == nullptr; }

 private:
  static std::shared_ptr<const TrackTable> pack(const std::vector<TrackInfo>& records);

  std::shared_ptr<const TrackTable> table_;
};

struct LibrarySnapshot {
  TrackList tracks;
  std::string version;
};

/** How the folder watcher learns of changes in the music folder. */
struct ChangeWatchOptions {
  /** Change notifications from the system; off leaves the 20-second check alone. */
  bool notifications = true;
  /** Quiet time after the last change before the changed folders are read again: a copy of an
   *  album becomes one update. */
  std::chrono::milliseconds settle{500};
  /** A burst that goes on longer is read in parts, at most this long after its first change. */
  std::chrono::milliseconds longest{5000};
  /** Folders watched at most; 0 leaves only the system's limit. */
  std::size_t maxWatches = 0;
  /** The cache file is written this long after an update, once for a run of updates. */
  std::chrono::milliseconds saveDelay{10000};
};

/** A picture found but not yet read: the file it is in and its size. Pictures of many songs
 *  are often one file (an album's folder picture), so the file, not the song, names it. */
struct PictureLocation {
  /** The picture file, with every link resolved; or the song whose tags hold the picture. */
  std::string path;
  bool inTags = false;
  /** The song's extension, for reading its tags. */
  std::string ext;
  std::int64_t size = 0;

  /** Names the picture among all others: the same for every song that shows it. */
  std::string key() const { return (inTags ? "tags\n" : "file\n") + path; }
};

struct LookupResult {
  std::string path;  // full path of the song's file
  /** Keeps the list of `track` alive. */
  TrackList list;
  TrackView track;
};

class Library {
 public:
  /** An empty library whose cache file is `cachePath`. Its scans, its watcher and their
   *  workers run on threads from `newThread` (tests refuse them). */
  explicit Library(std::filesystem::path cachePath,
                   std::chrono::milliseconds watchInterval = std::chrono::seconds(20),
                   ChangeWatchOptions changes = {}, StartThread newThread = systemThread);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  void loadCache();
  /** Starts a scan of `dir` in the background and returns at once. */
  void Scan(const std::string& dir);
  /** Starts the folder watcher unless it runs already. Change notifications for the chosen
   *  folder are set up before it returns, so Stats() shows the watch mode in force; when no
   *  scan runs, the folder is then read once more before it returns (only new and changed
   *  files are opened), so that nothing that changed before the notifications began is lost. */
  void watch();

  LibraryStats Stats() const;
  LibrarySnapshot Snapshot() const;
  Result<LookupResult> Lookup(const std::string& id) const;
  /** The bytes of a song's cover picture (FindArtwork, then ReadPicture). */
  Result<std::string> Artwork(const std::string& id) const;
  /** The bytes of a picture of an artist (FindArtistImage, then ReadPicture). */
  Result<std::string> ArtistImage(const std::string& name) const;
  /** Where a song's cover is, and its size, without reading it: the picture in the song's tags,
   *  else the folder's picture file. */
  Result<PictureLocation> FindArtwork(const std::string& id) const;
  /** Where a picture of an artist is, and its size, without reading it. */
  Result<PictureLocation> FindArtistImage(const std::string& name) const;
  /** The bytes of a picture found by FindArtwork or FindArtistImage; an error when it can't be
   *  read or has grown past the size found. */
  Result<std::string> ReadPicture(const PictureLocation& picture) const;

  /** Writes the cache file from the published list now (scans do this themselves). */
  void saveCache();

  /** Waits until at most `runningAtMost` scan tasks are still running (overtaken scans count
   *  until they end), at most `timeout`; true when reached. For tests and tools that need a
   *  scan's outcome; the server itself never waits for a scan. */
  bool waitIdle(std::chrono::milliseconds timeout, std::size_t runningAtMost = 0) const;
  /** Waits until the status no longer shows a scan running: the newest scan has published
   *  its list or recorded its problem (its cache file may still be being written). */
  bool waitScanned(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumaro
