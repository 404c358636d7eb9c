// Cover art of a song and pictures of an artist, returned as stored: the picture embedded in
// the song's tags, or a picture file from the music folder. Nothing is decoded or scaled.
#include <set>
#include <unordered_map>

#include <re2/re2.h>

#include "base/path_text.hpp"
#include "base/platform/files.hpp"
#include "base/platform/folders.hpp"
#include "base/text.hpp"
#include "library/audio_file.hpp"
#include "library/library_impl.hpp"
#include "library/tags.hpp"

namespace lumaro {

namespace {

/** Picture files this large or larger are passed over: a phone asked for a cover, not for
 *  whatever huge scan happens to be named cover.jpg. */
constexpr std::int64_t kPictureFileLimit = 10485760;
/** Bounds the file system work of one artist picture request. */
constexpr std::size_t kArtistFolderCap = 30;

/** The picture file's bytes when it lies inside `root` once every link is resolved, is a
 *  regular file and is smaller than `limit`; nullopt otherwise. */
std::optional<std::string> readPictureFile(const std::string& root, const std::string& path,
                                           std::int64_t limit = kPictureFileLimit) {
  Result<std::string> inside = resolveInside(root, path);
  if (!inside) return std::nullopt;
  // Opened without following any link: the file read is the one checked, whatever is put in
  // its place (or its folder's) meanwhile.
  const std::optional<AudioFile> file = AudioFile::openResolved(inside.value());
  if (!file || file->size() >= limit) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(file->size()), '\0');
  // Never more than the size seen at the open, however the file grows meanwhile.
  bytes.resize(file->readAt(bytes.data(), bytes.size(), 0));
  return bytes;
}

/** The picture file at `path` when it lies inside `root` once every link is resolved, is a
 *  regular file and is smaller than the limit; its size is checked before anything is read. */
std::optional<PictureLocation> locatePictureFile(const std::string& root, const std::string& path) {
  Result<std::string> inside = resolveInside(root, path);
  if (!inside) return std::nullopt;
  Result<std::int64_t> size = platform::fileSize(inside.value());
  if (!size || size.value() <= 0 || size.value() >= kPictureFileLimit) return std::nullopt;
  return PictureLocation{inside.value(), false, {}, size.value()};
}

}  // namespace

std::string normName(std::string_view name) {
  std::string lower = toLowerText(trimSpace(name));
  if (startsWith(lower, "the ")) lower.erase(0, 4);
  bool ascii = true;
  for (char c : lower)
    ascii = ascii && (c & 0x80) == 0;
  if (ascii) {
    std::string out;
    out.reserve(lower.size());
    for (char c : lower) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
        out.push_back(c);
      }
    }
    return out;
  }
  // Letters of every category and decimal digits, as Unicode classes them; everything else
  // (spaces, punctuation, symbols, marks) goes.
  static const RE2 notLetterOrDigit(R"([^\pL\p{Nd}]+)");
  RE2::GlobalReplace(&lower, notLetterOrDigit, "");
  return lower;
}

Result<std::string> Library::Artwork(const std::string& id) const {
  Result<PictureLocation> found = FindArtwork(id);
  if (!found) return found.error();
  return ReadPicture(found.value());
}

Result<std::string> Library::ArtistImage(const std::string& name) const {
  Result<PictureLocation> found = FindArtistImage(name);
  if (!found) return found.error();
  return ReadPicture(found.value());
}

Result<std::string> Library::ReadPicture(const PictureLocation& picture) const {
  if (picture.inTags) {
    std::optional<AudioFile> file = AudioFile::openResolved(picture.path);
    if (!file) return Error("no cover");
    std::optional<TagData> tags = readTags(*file, picture.ext, true);
    if (!tags || tags->picture.empty()) return Error("no cover");
    if (static_cast<std::int64_t>(tags->picture.size()) > picture.size) {
      return Error("the picture has changed; try again");
    }
    return std::move(tags->picture);
  }
  std::string root;
  {
    std::shared_lock lock(impl_->mu);
    root = impl_->tracksRoot;
  }
  // Read at most what was found: a file that grew since then would take more than was set
  // aside for it.
  if (auto bytes = readPictureFile(root, picture.path, picture.size + 1)) return std::move(*bytes);
  return Error("no cover");
}

Result<PictureLocation> Library::FindArtwork(const std::string& id) const {
  Result<LookupResult> found = Lookup(id);
  if (!found) return found.error();
  std::string root;
  {
    std::shared_lock lock(impl_->mu);
    root = impl_->tracksRoot;
  }
  const LookupResult& song = found.value();
  if (std::optional<AudioFile> file = AudioFile::openResolved(song.path)) {
    // The tag structures are checked and read, but the picture's bytes are only counted.
    std::optional<TagData> tags = readTags(*file, song.track.ext(), false);
    if (tags && tags->hasPicture) {
      return PictureLocation{song.path, true, std::string(song.track.ext()), tags->pictureSize};
    }
  }
  if (const std::string cover = folderArtPath(parentPathText(song.path)); !cover.empty()) {
    if (auto picture = locatePictureFile(root, cover)) return std::move(*picture);
  }
  return Error("no cover");
}

Result<PictureLocation> Library::FindArtistImage(const std::string& name) const {
  const std::string wanted = normName(name);
  if (wanted.empty()) return Error("no artist");

  std::string root;
  TrackList list;
  {
    std::shared_lock lock(impl_->mu);
    root = impl_->tracksRoot;
    list = impl_->tracks;
  }
  std::set<std::string> folders;
  if (list) {
    const auto add = [&folders](std::string_view folder) {
      if (!folder.empty() && folder != "." && folder != "/") folders.emplace(folder);
    };
    // Artist names repeat across a whole discography: each distinct one is compared once.
    std::unordered_map<TextRef, bool> matches;
    const auto matching = [&](TextRef ref) {
      const auto [it, added] = matches.try_emplace(ref, false);
      if (added) it->second = normName(list->texts().text(ref)) == wanted;
      return it->second;
    };
    for (const TrackView t : *list) {
      if (folders.size() >= kArtistFolderCap) break;
      const TrackTable::Packed& p = list->packed(t.position());
      if (!matching(p.artist) && !matching(p.albumArtist)) continue;
      const std::string_view folder = t.folder();
      add(folder);
      const std::size_t slash = folder.rfind('/');
      add(slash == std::string_view::npos ? std::string_view(".") : folder.substr(0, slash));
    }
  }

  for (const std::string& folder : folders) {
    Result<std::string> dir = safeJoin(root, folder);
    if (!dir) continue;
    std::vector<std::string> candidates = {"artist.jpg", "artist.jpeg", "artist.png"};
    const std::size_t slash = folder.rfind('/');
    const std::string_view last = slash == std::string::npos
                                      ? std::string_view(folder)
                                      : std::string_view(folder).substr(slash + 1);
    if (normName(last) == wanted) {
      candidates.push_back("folder.jpg");
      candidates.push_back("folder.png");
    }
    const std::string file = findFile(dir.value(), candidates);
    if (file.empty()) continue;
    if (auto picture = locatePictureFile(root, file)) return std::move(*picture);
  }
  return Error("no artist image");
}

}  // namespace lumaro
