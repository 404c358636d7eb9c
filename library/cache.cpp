// The library cache file: the last published list, so that a restart shows the songs at once
// and the first scan can reuse every unchanged record.
//
// The parser is simdjson's DOM reader (its kernels are chosen for the CPU at run time) rather than
// the generic JSON reader: start-up with a large library is dominated by this parse, and simdjson
// reads the document about an order of magnitude faster while keeping the same decoding rules
// (names match without regard to case, unknown names are skipped, a null leaves a field alone, a
// wrong type rejects the document).
#include <simdjson.h>

#include <thread>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/platform/files.hpp"
#include "library/library_impl.hpp"

namespace lumaro {

namespace {

namespace dom = simdjson::dom;

enum class TrackKey {
  kID,
  kTitle,
  kArtist,
  kAlbum,
  kAlbumArtist,
  kGenre,
  kTrack,
  kDisc,
  kYear,
  kDuration,
  kSize,
  kExt,
  kArt,
  kFolder,
  kTagged,
  kRel,
  kModTime,
  kUnknown
};

struct KeyName {
  std::string_view name;
  TrackKey key;
};
constexpr KeyName kTrackKeys[] = {
    {"id", TrackKey::kID},       {"t", TrackKey::kTitle},        {"ar", TrackKey::kArtist},
    {"al", TrackKey::kAlbum},    {"aa", TrackKey::kAlbumArtist}, {"g", TrackKey::kGenre},
    {"n", TrackKey::kTrack},     {"d", TrackKey::kDisc},         {"y", TrackKey::kYear},
    {"ms", TrackKey::kDuration}, {"sz", TrackKey::kSize},        {"ext", TrackKey::kExt},
    {"art", TrackKey::kArt},     {"f", TrackKey::kFolder},       {"tg", TrackKey::kTagged},
    {"rel", TrackKey::kRel},     {"mt", TrackKey::kModTime}};

TrackKey exactTrackKey(std::string_view name) {
  switch (name.size()) {
    case 1:
      switch (name[0]) {
        case 't':
          return TrackKey::kTitle;
        case 'g':
          return TrackKey::kGenre;
        case 'n':
          return TrackKey::kTrack;
        case 'd':
          return TrackKey::kDisc;
        case 'y':
          return TrackKey::kYear;
        case 'f':
          return TrackKey::kFolder;
        default:
          return TrackKey::kUnknown;
      }
    case 2:
      if (name == "id") return TrackKey::kID;
      if (name == "ar") return TrackKey::kArtist;
      if (name == "al") return TrackKey::kAlbum;
      if (name == "aa") return TrackKey::kAlbumArtist;
      if (name == "ms") return TrackKey::kDuration;
      if (name == "sz") return TrackKey::kSize;
      if (name == "tg") return TrackKey::kTagged;
      if (name == "mt") return TrackKey::kModTime;
      return TrackKey::kUnknown;
    case 3:
      if (name == "ext") return TrackKey::kExt;
      if (name == "art") return TrackKey::kArt;
      if (name == "rel") return TrackKey::kRel;
      return TrackKey::kUnknown;
    default:
      return TrackKey::kUnknown;
  }
}

TrackKey trackKey(std::string_view name) {
  // Exact names first (the only ones this program writes), then names that differ in case.
  if (const TrackKey key = exactTrackKey(name); key != TrackKey::kUnknown) return key;
  for (const KeyName& k : kTrackKeys) {
    if (equalFoldNames(k.name, name)) return k.key;
  }
  return TrackKey::kUnknown;
}

/** Reads a text member; false when the value has another type than text or null. */
bool readText(dom::element v, std::string& out) {
  if (v.is_null()) return true;
  std::string_view text;
  if (v.get_string().get(text)) return false;
  out.assign(text);
  return true;
}

bool readInteger(dom::element v, std::int64_t& out) {
  if (v.is_null()) return true;
  // Fractions, exponents and values beyond 64 bits are errors, as for every integer read.
  if (v.type() != dom::element_type::INT64) return false;
  return !v.get_int64().get(out);
}

bool readBoolean(dom::element v, bool& out) {
  if (v.is_null()) return true;
  return !v.get_bool().get(out);
}

bool readTrackObject(dom::object object, TrackInfo& t) {
  for (const dom::key_value_pair field : object) {
    const dom::element v = field.value;
    bool ok = true;
    switch (trackKey(field.key)) {
      case TrackKey::kID:
        ok = readText(v, t.ID);
        break;
      case TrackKey::kTitle:
        ok = readText(v, t.Title);
        break;
      case TrackKey::kArtist:
        ok = readText(v, t.Artist);
        break;
      case TrackKey::kAlbum:
        ok = readText(v, t.Album);
        break;
      case TrackKey::kAlbumArtist:
        ok = readText(v, t.AlbumArtist);
        break;
      case TrackKey::kGenre:
        ok = readText(v, t.Genre);
        break;
      case TrackKey::kTrack:
        ok = readInteger(v, t.Track);
        break;
      case TrackKey::kDisc:
        ok = readInteger(v, t.Disc);
        break;
      case TrackKey::kYear:
        ok = readInteger(v, t.Year);
        break;
      case TrackKey::kDuration:
        ok = readInteger(v, t.DurationMs);
        break;
      case TrackKey::kSize:
        ok = readInteger(v, t.Size);
        break;
      case TrackKey::kExt:
        ok = readText(v, t.Ext);
        break;
      case TrackKey::kArt:
        ok = readBoolean(v, t.Art);
        break;
      case TrackKey::kFolder:
        ok = readText(v, t.Folder);
        break;
      case TrackKey::kTagged:
        ok = readBoolean(v, t.Tagged);
        break;
      case TrackKey::kRel:
        ok = readText(v, t.Rel);
        break;
      case TrackKey::kModTime:
        ok = readInteger(v, t.ModTime);
        break;
      case TrackKey::kUnknown:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

bool readTrackElement(dom::element item, TrackInfo& t) {
  if (item.is_null()) return true;  // decodes as an empty record
  dom::object object;
  return !item.get_object().get(object) && readTrackObject(object, t);
}

/** Below this many songs one thread converts them all; above it, a second thread takes the
 *  second half. Turning parsed elements into records (one allocation per longer text) costs
 *  as much as the parse itself, and the halves are independent. */
constexpr std::size_t kParallelTracks = 4096;

bool readTracks(dom::element v, std::vector<TrackInfo>& out) {
  if (v.is_null()) return true;
  dom::array array;
  if (v.get_array().get(array)) return false;
  std::vector<dom::element> items;
  items.reserve(array.size());
  for (const dom::element item : array)
    items.push_back(item);
  out.resize(items.size());
  const auto convert = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (!readTrackElement(items[i], out[i])) return false;
    }
    return true;
  };
  if (items.size() < kParallelTracks) return convert(0, items.size());
  const std::size_t half = items.size() / 2;
  bool secondOk = false;
  std::thread second([&] { secondOk = convert(half, items.size()); });
  const bool firstOk = convert(0, half);
  second.join();
  return firstOk && secondOk;
}

Result<CacheContent> parsePadded(const simdjson::padded_string& document) {
  const Error undecodable("the library cache can't be decoded");
  dom::parser parser;
  dom::element doc;
  if (parser.parse(document).get(doc)) return undecodable;
  CacheContent content;
  if (doc.is_null()) return content;
  dom::object object;
  if (doc.get_object().get(object)) return undecodable;
  for (const dom::key_value_pair field : object) {
    bool ok = true;
    if (field.key == "root" || (field.key != "tracks" && equalFoldNames(field.key, "root"))) {
      ok = readText(field.value, content.root);
    } else if (field.key == "tracks" || equalFoldNames(field.key, "tracks")) {
      content.tracks.clear();
      ok = readTracks(field.value, content.tracks);
    }
    if (!ok) return undecodable;
  }
  return content;
}

}  // namespace

std::string encodeCache(const std::string& root, const TrackList& tracks) {
  JsonWriter w;
  w.reserve(64 + (tracks ? tracks->size() * 320 : 0));
  w.beginObject().member("root", root).key("tracks");
  if (!tracks || tracks->empty()) {
    w.nullValue();
  } else {
    w.beginArray();
    for (const TrackInfo& t : *tracks) {
      w.beginObject();
      writeTrackMembers(w, t);
      w.member("rel", t.Rel).member("mt", t.ModTime).endObject();
    }
    w.endArray();
  }
  w.endObject();
  return w.take();
}

Result<CacheContent> parseCache(std::string_view document) {
  const simdjson::padded_string padded(document);
  return parsePadded(padded);
}

void Library::Impl::saveCache() {
  std::lock_guard saveLock(saveMu);
  std::string savedRoot;
  TrackList list;
  {
    // The published list is immutable: holding a reference to it is as good as a copy.
    std::shared_lock lock(mu);
    savedRoot = tracks ? tracksRoot : root;
    list = tracks;
  }
  const std::string document = encodeCache(savedRoot, list);
  // Written next to the cache file and renamed over it in one step, so a crash leaves either
  // the old cache or the new one, never a half-written file or none.
  if (Status written = platform::writeFileAtomically(cachePath, document); !written) {
    logf("Couldn't save library cache: {}", written.message());
  }
}

void Library::Impl::loadCache() {
  // A missing, unreadable or undecodable cache is simply no cache: the first scan reads all.
  simdjson::padded_string file;
  if (simdjson::padded_string::load(cachePath.string()).get(file)) return;
  Result<CacheContent> content = parsePadded(file);
  if (!content) return;
  file = simdjson::padded_string();
  std::unique_lock lock(mu);
  root = std::move(content.value().root);
  setTracksLocked(std::move(content.value().tracks), true);
}

}  // namespace lumaro
