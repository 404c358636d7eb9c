// The library cache file: the last published list, so that a restart shows the songs at once
// and the first scan can reuse every unchanged record.
//
// The parser is simdjson's DOM reader (its kernels are chosen for the CPU at run time) rather than
// the generic JSON reader: start-up with a large library is dominated by this parse, and simdjson
// reads the document about an order of magnitude faster while keeping the same decoding rules
// (names match without regard to case, unknown names are skipped, a null leaves a field alone, a
// wrong type rejects the document).
#include <simdjson.h>

#include <optional>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/path_text.hpp"
#include "base/platform/files.hpp"
#include "base/text.hpp"
#include "library/library_impl.hpp"
#include "library/track_json.hpp"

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

/** Reads a text member; false when the value has another type than text or null. The text
 *  lives in the parser's buffer. */
bool readText(dom::element v, std::string_view& out) {
  if (v.is_null()) return true;
  return !v.get_string().get(out);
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

bool readTrackObject(dom::object object, TrackFields& t) {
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

bool readTrackElement(dom::element item, TrackFields& t) {
  if (item.is_null()) return true;  // decodes as an empty record
  dom::object object;
  return !item.get_object().get(object) && readTrackObject(object, t);
}

/** Reads the document and hands each song's fields to `add`, in document order; the texts
 *  stay valid until `add` returns. `reserve` learns the number of songs first. */
template <typename Reserve, typename Add>
Result<std::string> readDocument(simdjson::padded_string_view document, Reserve reserve, Add add) {
  const Error undecodable("the library cache can't be decoded");
  dom::parser parser;
  dom::element doc;
  if (parser.parse(document).get(doc)) return undecodable;
  std::string root;
  if (doc.is_null()) return root;
  dom::object object;
  if (doc.get_object().get(object)) return undecodable;
  for (const dom::key_value_pair field : object) {
    bool ok = true;
    if (field.key == "root" || (field.key != "tracks" && equalFoldNames(field.key, "root"))) {
      std::string_view text;
      ok = readText(field.value, text);
      if (ok && !field.value.is_null()) root.assign(text);
    } else if (field.key == "tracks" || equalFoldNames(field.key, "tracks")) {
      // A repeated "tracks" replaces what came before, as for any repeated key.
      dom::array array;
      if (field.value.is_null()) {
        reserve(0);
      } else if (field.value.get_array().get(array)) {
        ok = false;
      } else {
        reserve(array.size());
        for (const dom::element item : array) {
          TrackFields t;
          if (!readTrackElement(item, t)) {
            ok = false;
            break;
          }
          add(t);
        }
      }
    }
    if (!ok) return undecodable;
  }
  return root;
}

TrackInfo plainRecord(const TrackFields& f) {
  TrackInfo t;
  t.ID = f.ID;
  t.Rel = f.Rel;
  t.Title = f.Title;
  t.Artist = f.Artist;
  t.Album = f.Album;
  t.AlbumArtist = f.AlbumArtist;
  t.Genre = f.Genre;
  t.Track = f.Track;
  t.Disc = f.Disc;
  t.Year = f.Year;
  t.DurationMs = f.DurationMs;
  t.Size = f.Size;
  t.Ext = f.Ext;
  t.Art = f.Art;
  t.Folder = f.Folder;
  t.Tagged = f.Tagged;
  t.ModTime = f.ModTime;
  return t;
}

Result<CachedTable> parseTable(simdjson::padded_string_view document) {
  std::optional<TrackTableBuilder> builder;
  Result<std::string> root = readDocument(
      document,
      [&](std::size_t songs) {
        // Texts take about a third of a record's bytes in the file.
        builder.emplace(songs, songs == 0 ? 0 : document.size() / 3);
      },
      [&](const TrackFields& t) { builder->add(t); });
  if (!root) return root.error();
  CachedTable content;
  content.root = std::move(root).value();
  if (builder) content.tracks = builder->finish();
  return content;
}

}  // namespace

namespace {

/** The cache document in pieces of about 256 KiB, so that saving a large library never holds
 *  its whole document (larger than the list itself) in memory. */
class CacheEncoder {
 public:
  CacheEncoder(const std::string& root, TrackList tracks) : tracks_(std::move(tracks)) {
    out_.reserve(kPieceBytes + (64 << 10));
    std::string head = R"({"root":)";
    appendJsonString(head, root);
    head += R"(,"tracks":)";
    head += tracks_ && !tracks_->empty() ? "[" : "null}";
    out_.append(head);
  }

  /** The next piece; empty after the last. */
  std::string_view next() {
    if (done_) return {};
    if (!first_) out_.clear();
    first_ = false;
    const std::size_t count = tracks_ ? tracks_->size() : 0;
    while (pos_ < count && out_.size() < kPieceBytes) {
      if (pos_ > 0) out_.append(",");
      appendTrackJson(out_, (*tracks_)[pos_], TrackJsonForm::kCache);
      ++pos_;
    }
    if (pos_ == count) {
      if (count > 0) out_.append("]}");
      done_ = true;
    }
    return out_.view();
  }

 private:
  static constexpr std::size_t kPieceBytes = 256 << 10;

  const TrackList tracks_;
  ByteBuffer out_;
  std::size_t pos_ = 0;
  bool first_ = true;
  bool done_ = false;
};

}  // namespace

std::string encodeCache(const std::string& root, const TrackList& tracks) {
  CacheEncoder encoder(root, tracks);
  std::string document;
  for (std::string_view piece = encoder.next(); !piece.empty(); piece = encoder.next())
    document.append(piece);
  return document;
}

Result<CacheContent> parseCache(std::string_view document) {
  const simdjson::padded_string padded(document);
  CacheContent content;
  Result<std::string> root = readDocument(
      padded,
      [&](std::size_t songs) {
        content.tracks.clear();
        content.tracks.reserve(songs);
      },
      [&](const TrackFields& t) { content.tracks.push_back(plainRecord(t)); });
  if (!root) return root.error();
  content.root = std::move(root).value();
  return content;
}

Result<CachedTable> parseCacheTable(std::string_view document) {
  const simdjson::padded_string padded(document);
  return parseTable(padded);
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
  CacheEncoder encoder(savedRoot, std::move(list));
  // Written next to the cache file and renamed over it in one step, so a crash leaves either
  // the old cache or the new one, never a half-written file or none.
  if (Status written = platform::writeFileAtomically(cachePath, [&] { return encoder.next(); });
      !written) {
    logf("Couldn't save library cache: {}", written.message());
  }
}

void Library::Impl::loadCache() {
  // A missing, unreadable or undecodable cache is simply no cache: the first scan reads all.
  // Read with the room the parser reads past the end, and parsed where it lies. Whatever took
  // the file's place (a FIFO, a link to a device, a file no real library writes) is passed over
  // at once and without reading more than the limit, and said in the log.
  Result<std::string> file =
      platform::readSmallRegularFile(pathText(cachePath), kCacheFileLimit,
                                     platform::Links::kRefuseLast, simdjson::SIMDJSON_PADDING);
  if (!file) {
    if (file.error().kind != "not_found") {
      logf("Library cache not used ({}): the music folder is read again", file.error().message);
    }
    return;
  }
  Result<CachedTable> content = [&] {
    std::string bytes = std::move(file).value();
    // Texts changed by hand or damaged on disk may hold bytes that are not UTF-8, which the
    // parser refuses: each reads as U+FFFD instead of costing the whole cache, and the next
    // save writes UTF-8. A repaired document gets its padding again.
    if (replaceInvalidUtf8(bytes) > 0) bytes.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
    return parseTable(simdjson::padded_string_view(bytes.data(), bytes.size(), bytes.capacity()));
  }();
  if (!content) return;
  std::unique_lock lock(mu);
  root = std::move(content.value().root);
  setTracksLocked(std::move(content.value().tracks), true);
}

}  // namespace lumaro
