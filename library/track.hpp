// One song of the library, and the reading of one audio file into it.
//
// A TrackInfo is a plain value: what readTrack makes, and the record of the JSON forms. A
// published list keeps its songs packed instead (library/track_table.hpp) and never changes
// them again. The free functions here touch no shared state and may be called from several
// scan workers at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_writer.hpp"

namespace lumaro {

struct TrackInfo {
  std::string ID;
  std::string Rel;
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string AlbumArtist;
  std::string Genre;
  std::int64_t Track = 0;
  std::int64_t Disc = 0;
  std::int64_t Year = 0;
  std::int64_t DurationMs = 0;
  std::int64_t Size = 0;
  std::string Ext;
  bool Art = false;
  std::string Folder;
  bool Tagged = false;
  std::int64_t ModTime = 0;

  bool operator==(const TrackInfo&) const = default;
};

/** The song-list form of a record: keys "id", "t", "ar", "al", "aa", "g", "n", "d", "y", "ms",
 *  "sz", "ext", "art", "f", "tg" in this order; "aa", "g", "n", "d", "y", "ms", "art" and "tg"
 *  are left out when empty, zero or false. Rel and ModTime have no place in it. */
void writeJson(JsonWriter& w, const TrackInfo& track);
/** The members of that form without the surrounding braces (the cache file appends its own). */
void writeTrackMembers(JsonWriter& w, const TrackInfo& track);

/** Song identity: the first 12 bytes of the SHA-256 digest of `rel`, as 24 lowercase
 *  hexadecimal digits. */
std::string trackID(std::string_view rel);

/** `text` without NUL characters and without leading and trailing Unicode white space. */
std::string withoutNulsAndOuterSpace(std::string_view text);

/** Whether `extLower` (lower case, with its dot) names an audio file: ".mp3", ".flac", ".m4a",
 *  ".aac", ".ogg", ".oga", ".opus" or ".wav". */
bool isAudioExt(std::string_view extLower);

/** The extension of a file name, from its last "." on, lower-cased ("" without a dot). */
std::string lowerExtension(std::string_view name);

/** The file names that count as a folder's cover picture, in order of preference. */
const std::vector<std::string>& coverNames();

/** Full path of the first of `candidates` (lower-case names) present in `dir`, compared by
 *  lower-cased name; entries that are folders are ignored and a later entry in name order
 *  replaces an earlier one with the same lower-cased name. "" when none is present or the
 *  folder can't be listed. */
std::string findFile(const std::string& dir, const std::vector<std::string>& candidates);

/** Full path of the cover picture of folder `dir` (see coverNames), or "". */
std::string folderArtPath(const std::string& dir);

/** Remembers folderArtPath per folder for the length of one scan, so that an album of twenty
 *  songs without embedded art lists its folder once instead of twenty times. Safe for
 *  concurrent use. */
class FolderArtCache {
 public:
  bool hasArt(const std::string& dir);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, bool> known_;  // guarded by mu_
};

/** Builds the record of one file from what the walk found (`full`, `rel`, lower-cased `ext`,
 *  `size`, `mtime`): tags and duration from one open handle, then the file- and folder-name
 *  fallbacks and the cover test. Never fails; whatever can't be read stays empty. `artCache`
 *  may be null. */
TrackInfo readTrack(const std::string& full, const std::string& rel, const std::string& ext,
                    std::int64_t size, std::int64_t mtime, FolderArtCache* artCache = nullptr);

}  // namespace lumaro
