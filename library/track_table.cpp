#include "library/track_table.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"

namespace lumaro {

static_assert(sizeof(TrackTable::Packed) == 72, "a published song's fixed part");

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/** The 12 bytes of an identity written as 24 lowercase hexadecimal digits; false for any other
 *  text (upper case included: it must read back exactly as given). */
bool rawIdentity(std::string_view id, std::uint8_t (&raw)[12]) {
  if (id.size() != 24) return false;
  for (std::size_t i = 0; i < 12; ++i) {
    const int hi = hexValue(id[2 * i]);
    const int lo = hexValue(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

/** Byte-wise comparison of two texts each given in up to three pieces. */
int compareParts(const std::string_view* a, std::size_t aParts, const std::string_view* b,
                 std::size_t bParts) {
  std::size_t ai = 0, bi = 0, ao = 0, bo = 0;
  for (;;) {
    while (ai < aParts && ao == a[ai].size()) {
      ++ai;
      ao = 0;
    }
    while (bi < bParts && bo == b[bi].size()) {
      ++bi;
      bo = 0;
    }
    if (ai == aParts || bi == bParts) return (ai == aParts ? 0 : 1) - (bi == bParts ? 0 : 1);
    const std::size_t n = std::min(a[ai].size() - ao, b[bi].size() - bo);
    if (const int c = std::memcmp(a[ai].data() + ao, b[bi].data() + bo, n); c != 0) return c;
    ao += n;
    bo += n;
  }
}

std::size_t pieces(const RelPath& rel, std::string_view (&out)[3]) {
  if (rel.folder.empty()) {
    out[0] = rel.name;
    return 1;
  }
  out[0] = rel.folder;
  out[1] = "/";
  out[2] = rel.name;
  return 3;
}

void appendBigEndian64(unsigned char* out, std::int64_t value) {
  const auto v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

/** Above this many songs the version is computed on a second thread while the identity index
 *  is sorted; both take about as long. */
constexpr std::size_t kParallelSongs = 4096;

/** Each byte's two lowercase hexadecimal digits. */
struct HexPairs {
  char pair[256][2];
  constexpr HexPairs() : pair() {
    for (int b = 0; b < 256; ++b) {
      pair[b][0] = kHex[b >> 4];
      pair[b][1] = kHex[b & 15];
    }
  }
};
constexpr HexPairs kHexPairs;

/** Feeds the songs [from, to) of `table` into `hash`: each one's identity as text, its size
 *  and its modification time (8 bytes big-endian each). In blocks of many songs: one call per
 *  song costs more than the hashing of its bytes. */
void hashSongs(const TrackTable& table, std::size_t from, std::size_t to, Sha256& hash) {
  char block[1 << 16];
  std::size_t used = 0;
  for (std::size_t i = from; i < to; ++i) {
    const TrackTable::Packed& p = table.packed(i);
    if (used + 24 + 16 > sizeof block) {
      hash.update(block, used);
      used = 0;
    }
    if (!(p.flags & TrackTable::kIDText)) {
      for (std::size_t k = 0; k < 12; ++k)
        std::memcpy(block + used + 2 * k, kHexPairs.pair[p.id[k]], 2);
      used += 24;
    } else {  // an identity a cache file held as some other text
      char unused[24];
      const std::string_view id = table.idText(i, unused);
      hash.update(block, used);
      hash.update(id);
      used = 0;
    }
    appendBigEndian64(reinterpret_cast<unsigned char*>(block + used), p.size);
    appendBigEndian64(reinterpret_cast<unsigned char*>(block + used + 8), p.modTime);
    used += 16;
  }
  hash.update(block, used);
}

std::string versionText(const Sha256& hash) {
  const Sha256::Digest digest = hash.digest();
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

}  // namespace

std::string listVersion(const TrackTable& sorted) {
  Sha256 hash;
  hashSongs(sorted, 0, sorted.size(), hash);
  return versionText(hash);
}

void TrackTable::finishVersion(Sha256 hash, std::size_t from) {
  const std::size_t n = songs_.size();
  versionMarks_.resize(from / kVersionMark);
  versionMarks_.reserve(n / kVersionMark + 1);
  for (std::size_t pos = from; pos < n;) {
    if (pos % kVersionMark == 0) versionMarks_.push_back(hash);
    const std::size_t end = std::min(n, (pos / kVersionMark + 1) * kVersionMark);
    hashSongs(*this, pos, end, hash);
    pos = end;
  }
  version_ = versionText(hash);
}

std::string RelPath::str() const {
  if (folder.empty()) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).push_back('/');
  out.append(name);
  return out;
}

int RelPath::compare(std::string_view other) const {
  std::string_view mine[3];
  const std::size_t n = pieces(*this, mine);
  return compareParts(mine, n, &other, 1);
}

int RelPath::compare(const RelPath& other) const {
  std::string_view mine[3], theirs[3];
  const std::size_t n = pieces(*this, mine);
  const std::size_t m = pieces(other, theirs);
  return compareParts(mine, n, theirs, m);
}

TrackFields TrackFields::of(const TrackInfo& t) {
  TrackFields f;
  f.ID = t.ID;
  f.Rel = t.Rel;
  f.Title = t.Title;
  f.Artist = t.Artist;
  f.Album = t.Album;
  f.AlbumArtist = t.AlbumArtist;
  f.Genre = t.Genre;
  f.Track = t.Track;
  f.Disc = t.Disc;
  f.Year = t.Year;
  f.DurationMs = t.DurationMs;
  f.Size = t.Size;
  f.Ext = t.Ext;
  f.Art = t.Art;
  f.Folder = t.Folder;
  f.Tagged = t.Tagged;
  f.ModTime = t.ModTime;
  return f;
}

std::string TrackView::id() const {
  char buffer[24];
  return std::string(table_->idText(pos_, buffer));
}

TrackInfo TrackView::record() const {
  TrackInfo t;
  t.ID = id();
  t.Rel = rel().str();
  t.Title = title();
  t.Artist = artist();
  t.Album = album();
  t.AlbumArtist = albumArtist();
  t.Genre = genre();
  t.Track = track();
  t.Disc = disc();
  t.Year = year();
  t.DurationMs = durationMs();
  t.Size = size();
  t.Ext = ext();
  t.Art = art();
  t.Folder = folder();
  t.Tagged = tagged();
  t.ModTime = modTime();
  return t;
}

bool operator==(const TrackView& v, const TrackInfo& t) {
  char buffer[24];
  return v.table().idText(v.position(), buffer) == t.ID && v.rel() == t.Rel &&
         v.title() == t.Title && v.artist() == t.Artist && v.album() == t.Album &&
         v.albumArtist() == t.AlbumArtist && v.genre() == t.Genre && v.track() == t.Track &&
         v.disc() == t.Disc && v.year() == t.Year && v.durationMs() == t.DurationMs &&
         v.size() == t.Size && v.ext() == t.Ext && v.art() == t.Art && v.folder() == t.Folder &&
         v.tagged() == t.Tagged && v.modTime() == t.ModTime;
}

bool operator==(const TrackTable& table, const std::vector<TrackInfo>& records) {
  if (table.size() != records.size()) return false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!(table[i] == records[i])) return false;
  }
  return true;
}

TrackView TrackTable::at(std::size_t pos) const {
  if (pos >= songs_.size()) std::abort();
  return TrackView(this, pos);
}

std::int64_t TrackTable::wide(std::size_t pos, WideField field) const {
  const auto it = std::lower_bound(wide_.begin(), wide_.end(), std::make_pair(pos, field),
                                   [](const Wide& w, const std::pair<std::size_t, WideField>& k) {
                                     return w.pos != k.first ? w.pos < k.first : w.field < k.second;
                                   });
  // Present by construction: the narrow field holds the marker only when the value is here.
  return it != wide_.end() && it->pos == pos && it->field == field ? it->value : 0;
}

std::string_view TrackTable::idText(std::size_t pos, char (&buffer)[24]) const {
  const Packed& p = songs_[pos];
  if (p.flags & kIDText) {
    TextRef ref;
    std::memcpy(&ref, p.id, sizeof ref);
    return pool_->text(ref);
  }
  for (std::size_t i = 0; i < 12; ++i) {
    buffer[2 * i] = kHex[p.id[i] >> 4];
    buffer[2 * i + 1] = kHex[p.id[i] & 15];
  }
  return {buffer, 24};
}

std::string_view TrackTable::idJson(std::size_t pos, char (&buffer)[24]) const {
  const Packed& p = songs_[pos];
  if (p.flags & kIDText) {
    TextRef ref;
    std::memcpy(&ref, p.id, sizeof ref);
    return pool_->json(ref);
  }
  return idText(pos, buffer);
}

std::optional<std::size_t> TrackTable::findID(std::string_view id) const {
  std::uint8_t raw[12];
  const bool isRaw = rawIdentity(id, raw);
  // Compares the song at `pos` with `id`: by the 12 bytes when both have them (the order of the
  // bytes is the order of their hexadecimal text), else by text.
  const auto compare = [&](std::uint32_t pos) {
    const Packed& p = songs_[pos];
    if (isRaw && !(p.flags & kIDText)) return std::memcmp(p.id, raw, 12);
    char buffer[24];
    return idText(pos, buffer).compare(id);
  };
  const auto it = std::upper_bound(byID_.begin(), byID_.end(), 0,
                                   [&](int, std::uint32_t pos) { return compare(pos) > 0; });
  if (it == byID_.begin() || compare(*(it - 1)) != 0) return std::nullopt;
  return *(it - 1);
}

std::optional<std::size_t> TrackTable::findRel(std::string_view rel) const {
  const std::size_t pos = lowerBoundRel(rel);
  if (pos < songs_.size() && TrackView(this, pos).rel() == rel) return pos;
  return std::nullopt;
}

std::size_t TrackTable::lowerBoundRel(std::string_view rel) const {
  std::size_t low = 0, high = songs_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (TrackView(this, mid).rel().compare(rel) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

std::size_t TrackTable::memoryBytes() const {
  return sizeof(*this) + songs_.capacity() * sizeof(Packed) + pool_->bytes() +
         (pool_->root() ? pool_->root()->bytes() : 0) + byID_.capacity() * sizeof(std::uint32_t) +
         wide_.capacity() * sizeof(Wide);
}

namespace {

const std::shared_ptr<const TextPool>& rootOf(const std::shared_ptr<const TextPool>& pool) {
  return pool->root() ? pool->root() : pool;
}

/** The order of the identity index over the positions of `table`: by the 12 bytes where both
 *  songs have them (their order is the order of the hexadecimal texts), else by text; equal
 *  identities in list order, so that the last of them is found last. */
auto identityOrder(const TrackTable& table) {
  return [&table](std::uint32_t a, std::uint32_t b) {
    const TrackTable::Packed& pa = table.packed(a);
    const TrackTable::Packed& pb = table.packed(b);
    int c = 0;
    if (!((pa.flags | pb.flags) & TrackTable::kIDText)) {
      c = std::memcmp(pa.id, pb.id, 12);
    } else {
      char ba[24], bb[24];
      c = table.idText(a, ba).compare(table.idText(b, bb));
    }
    return c != 0 ? c < 0 : a < b;
  };
}

/** Texts that no song of a carried pool uses any more may make up this much of it, above a
 *  floor, before an update builds the pool anew. */
constexpr std::size_t kCarriedSlackBytes = 1 << 20;

/** spliceTable's way for the cases where the texts are not carried: every song that stays is
 *  added again into a pool of the table's own, which later updates then carry, and the table
 *  is finished as a scan's is. */
TrackTable rebuildTable(const TrackTable& base, const std::vector<std::size_t>& gone,
                        const std::vector<TrackInfo>& fresh) {
  const std::size_t count = base.size() - gone.size() + fresh.size();
  TrackTableBuilder builder(count, fresh.size() * 96);
  auto next = fresh.begin();
  auto goneNext = gone.begin();
  for (std::size_t pos = 0; pos < base.size(); ++pos) {
    if (goneNext != gone.end() && *goneNext == pos) {
      ++goneNext;
      continue;
    }
    const TrackView record = base[pos];
    for (; next != fresh.end() && record.rel().compare(next->Rel) > 0; ++next)
      builder.add(*next);
    builder.add(record);
  }
  for (; next != fresh.end(); ++next)
    builder.add(*next);
  return builder.finish();
}

}  // namespace

TrackTableBuilder::TrackTableBuilder(std::size_t songs, std::size_t textBytes,
                                     const TrackTable* extending) {
  if (extending != nullptr) {
    pool_ = TextPoolBuilder(rootOf(extending->pool_));
    rootSongs_ = extending->rootSongs_;
  }
  songs_.reserve(songs);
  pool_.reserve(textBytes);
}

void TrackTableBuilder::setNarrow(TrackTable::Packed& p, TrackTable::WideField field,
                                  std::int64_t value) {
  const auto pos = static_cast<std::uint32_t>(songs_.size());
  const auto keepWide = [&] {
    p.flags |= TrackTable::kWide;
    wide_.push_back(TrackTable::Wide{pos, field, value});
  };
  if (field == TrackTable::kDurationField) {
    if (value > INT32_MIN && value <= INT32_MAX) {
      p.durationMs = static_cast<std::int32_t>(value);
    } else {
      p.durationMs = INT32_MIN;
      keepWide();
    }
    return;
  }
  std::int16_t& narrow = field == TrackTable::kTrackField  ? p.track
                         : field == TrackTable::kDiscField ? p.disc
                                                           : p.year;
  if (value > INT16_MIN && value <= INT16_MAX) {
    narrow = static_cast<std::int16_t>(value);
  } else {
    narrow = INT16_MIN;
    keepWide();
  }
}

void TrackTableBuilder::noteOrder(RelPath rel) {
  if (!sorted_) return;
  if (!songs_.empty() && rel.compare(lastRel_) < 0) {
    sorted_ = false;
    return;
  }
  lastRel_.assign(rel.folder);
  if (!rel.folder.empty()) lastRel_.push_back('/');
  lastRel_.append(rel.name);
}

void TrackTableBuilder::add(const TrackFields& f) {
  TrackTable::Packed p{};
  p.size = f.Size;
  p.modTime = f.ModTime;
  p.title = pool_.add(f.Title);
  p.artist = pool_.intern(f.Artist);
  p.album = pool_.intern(f.Album);
  p.albumArtist = pool_.intern(f.AlbumArtist);
  p.genre = pool_.intern(f.Genre);
  p.ext = pool_.intern(f.Ext);
  p.folder = pool_.intern(f.Folder);
  // A path that is its folder, "/" and a name (as every scanned path is) keeps only the name.
  RelPath rel{{}, f.Rel};
  if (!f.Folder.empty() && f.Rel.size() > f.Folder.size() &&
      f.Rel.compare(0, f.Folder.size(), f.Folder) == 0 && f.Rel[f.Folder.size()] == '/') {
    p.flags |= TrackTable::kRelInFolder;
    rel = RelPath{f.Folder, f.Rel.substr(f.Folder.size() + 1)};
  }
  p.rel = pool_.add(rel.name);
  setNarrow(p, TrackTable::kTrackField, f.Track);
  setNarrow(p, TrackTable::kDiscField, f.Disc);
  setNarrow(p, TrackTable::kYearField, f.Year);
  setNarrow(p, TrackTable::kDurationField, f.DurationMs);
  if (!rawIdentity(f.ID, p.id)) {
    p.flags |= TrackTable::kIDText;
    std::memset(p.id, 0, sizeof p.id);
    const TextRef ref = pool_.add(f.ID);
    std::memcpy(p.id, &ref, sizeof ref);
  }
  if (f.Art) p.flags |= TrackTable::kArt;
  if (f.Tagged) p.flags |= TrackTable::kTagged;
  noteOrder(rel);
  songs_.push_back(p);
}

void TrackTableBuilder::add(TrackView song) {
  const TrackTable& from = song.table();
  const TrackTable::Packed& source = from.packed(song.position());
  const TextPool& texts = from.texts();
  // Texts in the root this table extends stay where they are; the others are stored here.
  const bool onRoot = pool_.root() && rootOf(from.pool_) == pool_.root();
  const TextRef rootSize = onRoot ? static_cast<TextRef>(pool_.root()->bytes()) : 0;
  const auto interned = [&](TextRef ref) {
    return ref < rootSize ? ref : pool_.intern(texts.text(ref));
  };
  const auto added = [&](TextRef ref) { return ref < rootSize ? ref : pool_.add(texts.text(ref)); };
  TrackTable::Packed p = source;
  p.flags &= static_cast<std::uint8_t>(~TrackTable::kWide);
  p.title = added(source.title);
  p.artist = interned(source.artist);
  p.album = interned(source.album);
  p.albumArtist = interned(source.albumArtist);
  p.genre = interned(source.genre);
  p.ext = interned(source.ext);
  p.folder = interned(source.folder);
  p.rel = added(source.rel);
  if (source.flags & TrackTable::kWide) {
    setNarrow(p, TrackTable::kTrackField, song.track());
    setNarrow(p, TrackTable::kDiscField, song.disc());
    setNarrow(p, TrackTable::kYearField, song.year());
    setNarrow(p, TrackTable::kDurationField, song.durationMs());
  }
  if (source.flags & TrackTable::kIDText) {
    TextRef ref;
    std::memcpy(&ref, source.id, sizeof ref);
    ref = added(ref);
    std::memcpy(p.id, &ref, sizeof ref);
  }
  noteOrder(song.rel());
  songs_.push_back(p);
}

TrackTable TrackTableBuilder::finish(const StartThread& newThread) {
  TrackTable table;
  table.pool_ = std::make_shared<const TextPool>(pool_.finish());
  const std::size_t n = songs_.size();
  table.rootSongs_ = table.pool_->root() ? rootSongs_ : n;

  if (sorted_) {
    table.songs_ = std::move(songs_);
    table.songs_.shrink_to_fit();
    table.wide_ = std::move(wide_);
  } else {
    // Sorting positions and moving each record once, by the texts already in the new pool.
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    const TextPool& texts = *table.pool_;
    const auto relOf = [&](std::uint32_t pos) {
      const TrackTable::Packed& p = songs_[pos];
      if (p.flags & TrackTable::kRelInFolder) {
        return RelPath{texts.text(p.folder), texts.text(p.rel)};
      }
      return RelPath{{}, texts.text(p.rel)};
    };
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return relOf(a).compare(relOf(b)) < 0; });
    // Into their sorted places in place, one cycle of the permutation at a time: a second
    // array of records would be one more copy of the list at the end of a rescan.
    std::vector<std::uint32_t> newPos(n);
    for (std::uint32_t i = 0; i < n; ++i)
      newPos[order[i]] = i;
    order = {};
    for (TrackTable::Wide& w : wide_)
      w.pos = newPos[w.pos];
    for (std::uint32_t i = 0; i < n; ++i) {
      while (newPos[i] != i) {
        const std::uint32_t target = newPos[i];
        std::swap(songs_[i], songs_[target]);
        std::swap(newPos[i], newPos[target]);
      }
    }
    table.songs_ = std::move(songs_);
    table.songs_.shrink_to_fit();
    table.wide_ = std::move(wide_);
  }
  std::sort(table.wide_.begin(), table.wide_.end(),
            [](const TrackTable::Wide& a, const TrackTable::Wide& b) {
              return a.pos != b.pos ? a.pos < b.pos : a.field < b.field;
            });
  table.wide_.shrink_to_fit();

  std::thread versionThread;
  if (n >= kParallelSongs) {
    Result<std::thread> thread =
        startThread(newThread, [&table] { table.finishVersion(Sha256(), 0); });
    if (thread) {
      versionThread = std::move(thread).value();
    } else {
      logf("Hashing the song list on one thread: {}", thread.error().message);
      table.finishVersion(Sha256(), 0);
    }
  } else {
    table.finishVersion(Sha256(), 0);
  }

  // The identity index (equal identities ordered by position rather than by a stable sort,
  // which would need a buffer).
  table.byID_.resize(n);
  std::iota(table.byID_.begin(), table.byID_.end(), 0u);
  std::sort(table.byID_.begin(), table.byID_.end(), identityOrder(table));

  if (versionThread.joinable()) versionThread.join();
  *this = TrackTableBuilder();
  return table;
}

void TrackTableBuilder::addRun(const TrackTable& base, std::size_t from, std::size_t to,
                               std::vector<std::uint32_t>& newPos) {
  if (from == to) return;
  const std::size_t at = songs_.size();
  noteOrder(base[from].rel());
  songs_.insert(songs_.end(), base.songs_.begin() + static_cast<std::ptrdiff_t>(from),
                base.songs_.begin() + static_cast<std::ptrdiff_t>(to));
  for (std::size_t pos = from; pos < to; ++pos)
    newPos[pos] = static_cast<std::uint32_t>(at + (pos - from));
  auto wide =
      std::lower_bound(base.wide_.begin(), base.wide_.end(), from,
                       [](const TrackTable::Wide& w, std::size_t pos) { return w.pos < pos; });
  for (; wide != base.wide_.end() && wide->pos < to; ++wide) {
    wide_.push_back(TrackTable::Wide{static_cast<std::uint32_t>(at + (wide->pos - from)),
                                     wide->field, wide->value});
  }
  noteOrder(base[to - 1].rel());
}

TrackTable spliceTable(const TrackTable& base, const std::vector<std::size_t>& gone,
                       const std::vector<TrackInfo>& fresh) {
  const std::size_t kept = base.size() - gone.size();
  // While most songs whose texts began the pool's root remain, and the texts added to it since
  // are not many beside it, the new table carries them all as they are. Otherwise it gets a
  // pool of its own, without the texts of songs that are gone.
  const TextPool& pool = base.texts();
  const std::size_t carried = pool.root() ? pool.bytes() : 0;
  const std::size_t rootBytes = pool.root() ? pool.root()->bytes() : pool.bytes();
  if (kept * 4 < base.rootSongs() * 3 || carried > rootBytes / 4 + kCarriedSlackBytes) {
    return rebuildTable(base, gone, fresh);
  }

  // Where each fresh song goes: before the song of base at that position.
  std::vector<std::size_t> insertAt(fresh.size());
  for (std::size_t j = 0; j < fresh.size(); ++j)
    insertAt[j] = base.lowerBoundRel(fresh[j].Rel);

  TrackTableBuilder builder;
  builder.pool_ = TextPoolBuilder(rootOf(base.pool_));
  builder.pool_.reserve(carried + fresh.size() * 96);
  if (pool.root()) builder.pool_.carry(pool);
  builder.rootSongs_ = base.rootSongs_;
  builder.songs_.reserve(kept + fresh.size());
  constexpr auto kGone = static_cast<std::uint32_t>(-1);
  std::vector<std::uint32_t> newPos(base.size(), kGone);
  std::vector<std::uint32_t> freshPos(fresh.size());
  std::size_t pos = 0, nextGone = 0, nextFresh = 0;
  for (;;) {
    for (; nextFresh < fresh.size() && insertAt[nextFresh] <= pos; ++nextFresh) {
      freshPos[nextFresh] = static_cast<std::uint32_t>(builder.songs_.size());
      builder.add(fresh[nextFresh]);
    }
    if (pos == base.size()) break;
    if (nextGone < gone.size() && gone[nextGone] == pos) {
      ++nextGone;
      ++pos;
      continue;
    }
    std::size_t end = base.size();
    if (nextGone < gone.size()) end = std::min(end, gone[nextGone]);
    if (nextFresh < fresh.size()) end = std::min(end, insertAt[nextFresh]);
    builder.addRun(base, pos, end, newPos);
    pos = end;
  }
  // Paths out of order (fresh songs at paths that stay) would break the searches by path; a
  // rebuild sorts them as a scan does.
  if (!builder.sorted_) return rebuildTable(base, gone, fresh);

  TrackTable table;
  table.pool_ = std::make_shared<const TextPool>(builder.pool_.finish());
  table.rootSongs_ = builder.rootSongs_;
  table.songs_ = std::move(builder.songs_);
  table.wide_ = std::move(builder.wide_);
  const std::size_t n = table.songs_.size();

  // The songs before the first difference are base's own, and so is the hash over them.
  std::size_t same = base.size();
  if (!gone.empty()) same = gone.front();
  if (!insertAt.empty()) same = std::min(same, insertAt.front());
  if (base.versionMarks_.empty()) {
    table.finishVersion(Sha256(), 0);
  } else {
    const std::size_t mark =
        std::min(same / TrackTable::kVersionMark, base.versionMarks_.size() - 1);
    table.versionMarks_.assign(base.versionMarks_.begin(),
                               base.versionMarks_.begin() + static_cast<std::ptrdiff_t>(mark));
    table.finishVersion(base.versionMarks_[mark], mark * TrackTable::kVersionMark);
  }

  // The identity index: base's, in the new positions without the songs that went, with the
  // fresh songs merged in where they belong.
  const auto order = identityOrder(table);
  std::vector<std::uint32_t> keptByID;
  keptByID.reserve(kept);
  for (const std::uint32_t old : base.byID_) {
    if (newPos[old] != kGone) keptByID.push_back(newPos[old]);
  }
  std::sort(freshPos.begin(), freshPos.end(), order);
  table.byID_.reserve(n);
  auto from = keptByID.begin();
  for (const std::uint32_t added : freshPos) {
    const auto to = std::upper_bound(from, keptByID.end(), added, order);
    table.byID_.insert(table.byID_.end(), from, to);
    table.byID_.push_back(added);
    from = to;
  }
  table.byID_.insert(table.byID_.end(), from, keptByID.end());
  return table;
}

}  // namespace lumaro
