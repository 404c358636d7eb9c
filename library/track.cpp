#include "library/track.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>

#include <re2/re2.h>

#include "base/path_text.hpp"
#include "base/platform/folders.hpp"
#include "base/text.hpp"
#include "library/audio_file.hpp"
#include "library/duration.hpp"
#include "library/file_reads.hpp"
#include "library/tags.hpp"

namespace lumaro {

namespace {

/** A leading track number of one to three digits, separators, then the rest of the name.
 *  Matched byte by byte (Latin-1), so that names that are not valid UTF-8, as old rips have,
 *  match as well; the pattern itself is ASCII, so UTF-8 names match exactly as before. */
const RE2& leadingNumberRe() {
  static const RE2 re(R"(^(\d{1,3})[\s._-]+(.+)$)", [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }());
  return re;
}

}  // namespace

void writeTrackMembers(JsonWriter& w, const TrackInfo& t) {
  w.member("id", t.ID).member("t", t.Title).member("ar", t.Artist).member("al", t.Album);
  if (!t.AlbumArtist.empty()) w.member("aa", t.AlbumArtist);
  if (!t.Genre.empty()) w.member("g", t.Genre);
  if (t.Track != 0) w.member("n", t.Track);
  if (t.Disc != 0) w.member("d", t.Disc);
  if (t.Year != 0) w.member("y", t.Year);
  if (t.DurationMs != 0) w.member("ms", t.DurationMs);
  w.member("sz", t.Size).member("ext", t.Ext);
  if (t.Art) w.member("art", true);
  w.member("f", t.Folder);
  if (t.Tagged) w.member("tg", true);
}

void writeJson(JsonWriter& w, const TrackInfo& t) {
  w.beginObject();
  writeTrackMembers(w, t);
  w.endObject();
}

std::string trackID(std::string_view rel) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(rel.data()), rel.size());
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), 12));
}

std::string withoutNulsAndOuterSpace(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return trimSpace(text);
  std::string withoutNul;
  withoutNul.reserve(text.size());
  for (char c : text) {
    if (c != '\0') withoutNul.push_back(c);
  }
  return trimSpace(withoutNul);
}

bool isAudioExt(std::string_view ext) {
  static constexpr std::array<std::string_view, 8> kAudioExts = {".mp3", ".flac", ".m4a",  ".aac",
                                                                 ".ogg", ".oga",  ".opus", ".wav"};
  return std::find(kAudioExts.begin(), kAudioExts.end(), ext) != kAudioExts.end();
}

std::string lowerExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot);
  // Almost every extension is ASCII; the Unicode path is only for the rest.
  if (std::all_of(ext.begin(), ext.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(ext);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  return toLowerText(ext);
}

const std::vector<std::string>& coverNames() {
  static const std::vector<std::string> names = {
      "cover.jpg", "folder.jpg", "front.jpg", "album.jpg", "cover.png", "folder.png", "front.png"};
  return names;
}

std::string findFile(const std::string& dir, const std::vector<std::string>& candidates) {
  const auto names = platform::listNonFolders(dir);
  if (!names) return {};
  // Lower-cased name to the name on disk; names come sorted, so a later entry with the same
  // lower-cased name replaces an earlier one.
  std::unordered_map<std::string, const std::string*> byLower;
  for (const std::string& name : *names)
    byLower[toLowerText(name)] = &name;
  for (const std::string& candidate : candidates) {
    if (const auto it = byLower.find(candidate); it != byLower.end()) {
      return dir + "/" + *it->second;
    }
  }
  return {};
}

std::string folderArtPath(const std::string& dir) {
  return findFile(dir, coverNames());
}

bool FolderArtCache::hasArt(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    if (const auto it = known_.find(dir); it != known_.end()) return it->second;
  }
  const bool art = !folderArtPath(dir).empty();
  std::lock_guard lock(mu_);
  known_.emplace(dir, art);
  return art;
}

TrackInfo readTrack(const std::string& full, const std::string& rel, const std::string& ext,
                    std::int64_t size, std::int64_t mtime, FolderArtCache* artCache) {
  TrackInfo t;
  t.ID = trackID(rel);
  t.Rel = rel;
  t.Size = size;
  t.Ext = ext;
  t.ModTime = mtime;
  const std::size_t lastSlash = rel.rfind('/');
  if (lastSlash != std::string::npos) t.Folder = rel.substr(0, lastSlash);

  // One handle for tags and duration, closed when `file` leaves this block, and one read of
  // the bytes both look at.
  if (std::optional<AudioFile> file = AudioFile::open(full)) {
    FileReads reads(*file);
    if (const std::optional<TagData> tags = readTags(reads, ext, false)) {
      t.Title = withoutNulsAndOuterSpace(tags->title);
      t.Artist = withoutNulsAndOuterSpace(tags->artist);
      t.Album = withoutNulsAndOuterSpace(tags->album);
      t.AlbumArtist = withoutNulsAndOuterSpace(tags->albumArtist);
      t.Genre = withoutNulsAndOuterSpace(tags->genre);
      t.Year = tags->year;
      t.Track = tags->track;
      t.Disc = tags->disc;
      t.Art = tags->hasPicture;
      t.Tagged = !t.Title.empty() && !t.Artist.empty();
    }
    t.DurationMs = fileDuration(reads, ext, size);
  }

  std::string name = lastSlash == std::string::npos ? rel : rel.substr(lastSlash + 1);
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);

  if (t.Title.empty()) {
    std::replace(name.begin(), name.end(), '_', ' ');
    std::string number;
    std::string working;
    if (RE2::PartialMatch(name, leadingNumberRe(), &number, &working)) {
      if (t.Track == 0) t.Track = std::stoll(number);
    } else {
      working = name;
    }
    // When the artist is already known the title keeps any " - " it holds.
    if (const std::size_t dash = working.find(" - ");
        dash != std::string::npos && dash > 0 && t.Artist.empty()) {
      t.Artist = trimSpace(std::string_view(working).substr(0, dash));
      working = working.substr(dash + 3);
    }
    t.Title = trimSpace(working);
  }

  // Folder names are taken as they are, without cleaning or trimming.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    parts.push_back(std::string_view(rel).substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (t.Album.empty() && parts.size() >= 2) t.Album = parts[parts.size() - 2];
  if (t.Artist.empty()) {
    if (!t.AlbumArtist.empty()) {
      t.Artist = t.AlbumArtist;
    } else if (parts.size() >= 3) {
      t.Artist = parts[parts.size() - 3];
    }
  }

  if (!t.Art) {
    const std::string dir = parentPathText(full);
    t.Art = artCache != nullptr ? artCache->hasArt(dir) : !folderArtPath(dir).empty();
  }
  return t;
}

}  // namespace lumaro
