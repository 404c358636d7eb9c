// The published song list in its packed form. A TrackInfo holds nine strings of its own (about
// 640 bytes a song with their heap blocks); a published song is a fixed record of 72 bytes
// (numbers, flags, the 12-byte identity and the positions of its texts in a shared TextPool) plus
// the texts that are its alone (title, file name). Everything that reads a published list reads
// it in place through TrackView.
//
// A TrackTable is immutable once built and may be read from any number of threads without a
// lock; views stay valid while their table lives. A TrackTableBuilder is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "base/threads.hpp"
#include "library/text_pool.hpp"
#include "library/track.hpp"

namespace lumaro {

/** The version text of an empty list: the first 16 hex digits of SHA-256 of no input. */
inline constexpr const char* kEmptyListVersion = "e3b0c44298fc1c14";

class TrackTable;

/** A song's path relative to the music folder: its folder, "/" and its file name, or (when the
 *  path doesn't begin with the folder, as in a hand-edited cache file) the whole path in `name`
 *  with an empty `folder`. */
struct RelPath {
  std::string_view folder;
  std::string_view name;

  std::string str() const;
  /** Byte-wise comparison with `other` as a whole path (negative, zero or positive). */
  int compare(std::string_view other) const;
  int compare(const RelPath& other) const;
  bool operator==(std::string_view other) const { return compare(other) == 0; }
};

/** One record's fields borrowed from elsewhere (a parsed document, a TrackInfo): what a builder
 *  takes in without a TrackInfo of its own. */
struct TrackFields {
  std::string_view ID;
  std::string_view Rel;
  std::string_view Title;
  std::string_view Artist;
  std::string_view Album;
  std::string_view AlbumArtist;
  std::string_view Genre;
  std::int64_t Track = 0;
  std::int64_t Disc = 0;
  std::int64_t Year = 0;
  std::int64_t DurationMs = 0;
  std::int64_t Size = 0;
  std::string_view Ext;
  bool Art = false;
  std::string_view Folder;
  bool Tagged = false;
  std::int64_t ModTime = 0;

  static TrackFields of(const TrackInfo& t);
};

/** One song of a TrackTable. Two words; copy it freely. */
class TrackView {
 public:
  TrackView() = default;
  TrackView(const TrackTable* table, std::size_t pos) : table_(table), pos_(pos) {}

  /** 24 lowercase hexadecimal digits, or the identity as a cache file stored it. */
  std::string id() const;
  RelPath rel() const;
  std::string_view title() const;
  std::string_view artist() const;
  std::string_view album() const;
  std::string_view albumArtist() const;
  std::string_view genre() const;
  std::int64_t track() const;
  std::int64_t disc() const;
  std::int64_t year() const;
  std::int64_t durationMs() const;
  std::int64_t size() const;
  std::string_view ext() const;
  bool art() const;
  std::string_view folder() const;
  bool tagged() const;
  std::int64_t modTime() const;

  std::size_t position() const { return pos_; }
  const TrackTable& table() const { return *table_; }

  /** The plain record, every text copied. Implicit, so that code written for lists of
   *  TrackInfo (tests, tools) reads a table unchanged. */
  TrackInfo record() const;
  operator TrackInfo() const { return record(); }  // NOLINT(google-explicit-constructor)

 private:
  const TrackTable* table_ = nullptr;
  std::size_t pos_ = 0;
};

bool operator==(const TrackView& view, const TrackInfo& record);

class TrackTable {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = TrackView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = TrackView;

    iterator() = default;
    iterator(const TrackTable* table, std::size_t pos) : table_(table), pos_(pos) {}
    TrackView operator*() const { return TrackView(table_, pos_); }
    TrackView operator[](difference_type n) const {
      return TrackView(table_, pos_ + static_cast<std::size_t>(n));
    }
    iterator& operator++() {
      ++pos_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++pos_;
      return before;
    }
    iterator& operator--() {
      --pos_;
      return *this;
    }
    iterator operator--(int) {
      iterator before = *this;
      --pos_;
      return before;
    }
    iterator& operator+=(difference_type n) {
      pos_ += static_cast<std::size_t>(n);
      return *this;
    }
    iterator& operator-=(difference_type n) {
      pos_ -= static_cast<std::size_t>(n);
      return *this;
    }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) {
      return static_cast<difference_type>(a.pos_) - static_cast<difference_type>(b.pos_);
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.pos_ == b.pos_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.pos_ <=> b.pos_; }

   private:
    const TrackTable* table_ = nullptr;
    std::size_t pos_ = 0;
  };
  using const_iterator = iterator;
  using value_type = TrackView;
  using size_type = std::size_t;

  /** A table without songs. */
  TrackTable() = default;
  TrackTable(TrackTable&&) = default;
  TrackTable& operator=(TrackTable&&) = default;

  std::size_t size() const { return songs_.size(); }
  bool empty() const { return songs_.empty(); }
  TrackView operator[](std::size_t pos) const { return TrackView(this, pos); }
  /** Like operator[], but a position past the end is a fault that ends the program. */
  TrackView at(std::size_t pos) const;
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, songs_.size()); }

  /** The position of the song with identity `id`; the last of equal identities, as a map
   *  filled in list order would have it. */
  std::optional<std::size_t> findID(std::string_view id) const;
  /** The position of the song with relative path `rel`. */
  std::optional<std::size_t> findRel(std::string_view rel) const;
  /** The position of the first song whose path is not below `rel` in byte order. */
  std::size_t lowerBoundRel(std::string_view rel) const;

  const TextPool& texts() const { return *pool_; }
  /** listVersion of the table, computed when it was built. */
  const std::string& version() const { return version_; }
  /** The songs of the list whose texts began its pool's root: later lists that extend the root
   *  keep the texts of songs gone since, so a rescan extends it only while most of them are
   *  still there. */
  std::size_t rootSongs() const { return rootSongs_; }
  /** Bytes held by the table, for measurements. */
  std::size_t memoryBytes() const;

  /** The packed record. Numbers that don't fit their field are kept beside the records (see
   *  wide_), so that a track number of 70000 from a tag or a cache file reads back as stored. */
  struct Packed {
    std::int64_t size;
    std::int64_t modTime;
    TextRef title;
    TextRef artist;
    TextRef album;
    TextRef albumArtist;
    TextRef genre;
    TextRef ext;
    TextRef folder;
    /** The file name after the folder's "/" (kRelInFolder), or the whole relative path. */
    TextRef rel;
    std::int32_t durationMs;
    std::int16_t track;
    std::int16_t disc;
    std::int16_t year;
    /** The identity's 12 bytes, or (kIDText) the TextRef of an identity that isn't 24
     *  lowercase hexadecimal digits in its first four. */
    std::uint8_t id[12];
    std::uint8_t flags;
  };
  static constexpr std::uint8_t kArt = 1;
  static constexpr std::uint8_t kTagged = 2;
  static constexpr std::uint8_t kRelInFolder = 4;
  static constexpr std::uint8_t kIDText = 8;
  static constexpr std::uint8_t kWide = 16;

  /** The narrow fields; their smallest value says "look in wide_". */
  enum WideField : std::uint8_t { kTrackField, kDiscField, kYearField, kDurationField };
  struct Wide {
    std::uint32_t pos;
    std::uint8_t field;
    std::int64_t value;
  };

  const Packed& packed(std::size_t pos) const { return songs_[pos]; }
  std::int64_t wide(std::size_t pos, WideField field) const;
  /** The identity as text into `buffer`: hexadecimal digits, or the stored text. */
  std::string_view idText(std::size_t pos, char (&buffer)[24]) const;
  /** The identity's JSON string form, for writers. */
  std::string_view idJson(std::size_t pos, char (&buffer)[24]) const;

 private:
  friend class TrackTableBuilder;
  friend TrackTable spliceTable(const TrackTable&, const std::vector<std::size_t>&,
                                const std::vector<TrackInfo>&);
  /** Hashes the songs from position `from` on into `hash` (which holds the songs before it),
   *  keeping a copy of the state at every multiple of kVersionMark, and sets version_. */
  void finishVersion(Sha256 hash, std::size_t from);

  /** Songs between two kept states of the version's hash. */
  static constexpr std::size_t kVersionMark = 4096;

  std::vector<Packed, LargeBlockAllocator<Packed>> songs_;
  std::shared_ptr<const TextPool> pool_ = std::make_shared<const TextPool>();
  std::size_t rootSongs_ = 0;
  std::string version_ = kEmptyListVersion;
  /** Positions sorted by identity (stably: equal identities in list order). */
  std::vector<std::uint32_t> byID_;
  /** Sorted by position, then field. */
  std::vector<Wide> wide_;
  /** The version's hash over the songs before position kVersionMark * i, at i: a table that
   *  differs from this one from some position on hashes only the songs from there. */
  std::vector<Sha256> versionMarks_;
};

/** The version of a sorted list: SHA-256 over each record's ID, Size and ModTime (8 bytes
 *  big-endian each), first 16 hex digits. */
std::string listVersion(const TrackTable& sorted);

/** `base` without the songs at the positions `gone` (ascending) and with `fresh` (sorted by
 *  path; none of them at a path that stays) merged in by path: an update of a few folders.
 *
 *  The songs that stay are copied as they are, keeping their texts where they are, and only the
 *  fresh songs' texts are added; the version is hashed from the first difference on and the
 *  identity index merged, not sorted. So the work is a copy of the records and a part of the
 *  version's hash, and the rest grows with the change. When `base`'s texts hold too much that
 *  no song uses any more (after many updates, or when most of its songs are gone), the table is
 *  built anew instead, keeping only the texts that are used. */
TrackTable spliceTable(const TrackTable& base, const std::vector<std::size_t>& gone,
                       const std::vector<TrackInfo>& fresh);

/** Whether `table` holds exactly `records`, in that order. */
bool operator==(const TrackTable& table, const std::vector<TrackInfo>& records);

class TrackTableBuilder {
 public:
  /** Room for `songs` songs and `textBytes` bytes of texts, when known. With `extending`, the
   *  new table's pool extends the root of that table's pool (or that pool itself), and songs
   *  added from tables on the same root keep their texts where they are. */
  explicit TrackTableBuilder(std::size_t songs = 0, std::size_t textBytes = 0,
                             const TrackTable* extending = nullptr);

  void add(const TrackFields& fields);
  void add(const TrackInfo& record) { add(TrackFields::of(record)); }
  /** A song of another table, its texts interned into this one. */
  void add(TrackView song);

  /** The table, sorted by relative path (byte order), with its identity index. The builder is
   *  empty afterwards. A large table's version is hashed on a thread from `newThread`, or on
   *  this one when the system refuses it. */
  TrackTable finish(const StartThread& newThread = systemThread);

 private:
  friend TrackTable spliceTable(const TrackTable&, const std::vector<std::size_t>&,
                                const std::vector<TrackInfo>&);
  /** The songs at [from, to) of `base`, whose texts this builder carries (see spliceTable), as
   *  they are; newPos[i] is set to each one's position here. */
  void addRun(const TrackTable& base, std::size_t from, std::size_t to,
              std::vector<std::uint32_t>& newPos);
  void noteOrder(RelPath rel);
  void setNarrow(TrackTable::Packed& p, TrackTable::WideField field, std::int64_t value);

  TextPoolBuilder pool_;
  std::size_t rootSongs_ = 0;  // of the extended table; 0 for a pool of its own
  std::vector<TrackTable::Packed, LargeBlockAllocator<TrackTable::Packed>> songs_;
  std::vector<TrackTable::Wide> wide_;
  bool sorted_ = true;
  /** The relative path of the last song added, for the order check. */
  std::string lastRel_;
};

// The accessors are read once per field per song when a page is written, so they stay inline.

inline std::string_view TrackView::title() const {
  return table_->texts().text(table_->packed(pos_).title);
}
inline std::string_view TrackView::artist() const {
  return table_->texts().text(table_->packed(pos_).artist);
}
inline std::string_view TrackView::album() const {
  return table_->texts().text(table_->packed(pos_).album);
}
inline std::string_view TrackView::albumArtist() const {
  return table_->texts().text(table_->packed(pos_).albumArtist);
}
inline std::string_view TrackView::genre() const {
  return table_->texts().text(table_->packed(pos_).genre);
}
inline std::string_view TrackView::ext() const {
  return table_->texts().text(table_->packed(pos_).ext);
}
inline std::string_view TrackView::folder() const {
  return table_->texts().text(table_->packed(pos_).folder);
}
inline RelPath TrackView::rel() const {
  const TrackTable::Packed& p = table_->packed(pos_);
  if (p.flags & TrackTable::kRelInFolder) {
    return RelPath{table_->texts().text(p.folder), table_->texts().text(p.rel)};
  }
  return RelPath{{}, table_->texts().text(p.rel)};
}
inline std::int64_t TrackView::track() const {
  const std::int16_t v = table_->packed(pos_).track;
  return v != INT16_MIN ? v : table_->wide(pos_, TrackTable::kTrackField);
}
inline std::int64_t TrackView::disc() const {
  const std::int16_t v = table_->packed(pos_).disc;
  return v != INT16_MIN ? v : table_->wide(pos_, TrackTable::kDiscField);
}
inline std::int64_t TrackView::year() const {
  const std::int16_t v = table_->packed(pos_).year;
  return v != INT16_MIN ? v : table_->wide(pos_, TrackTable::kYearField);
}
inline std::int64_t TrackView::durationMs() const {
  const std::int32_t v = table_->packed(pos_).durationMs;
  return v != INT32_MIN ? v : table_->wide(pos_, TrackTable::kDurationField);
}
inline std::int64_t TrackView::size() const {
  return table_->packed(pos_).size;
}
inline std::int64_t TrackView::modTime() const {
  return table_->packed(pos_).modTime;
}
inline bool TrackView::art() const {
  return (table_->packed(pos_).flags & TrackTable::kArt) != 0;
}
inline bool TrackView::tagged() const {
  return (table_->packed(pos_).flags & TrackTable::kTagged) != 0;
}

}  // namespace lumaro
