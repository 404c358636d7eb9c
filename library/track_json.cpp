/*
 * Writes one packed song as a JSON object straight into a growable block of bytes. Each song's
 * upper size is worked out first, room for it is taken in one step, and the pieces are then copied
 * through a bare pointer with no further bounds checks, the end being handed back at the finish.
 * Texts come from the pool already escaped, so nothing is escaped here. Keys, their order and what
 * is left out match writeTrackMembers, so the two must change together.
 */
#include "library/track_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "base/platform/memory.hpp"

namespace lumaro {

// The block is freed with the capacity it was allocated with, so the fields are reset only
// afterwards; a second call then finds null and does nothing.
void ByteBuffer::release() {
  if (data_ != nullptr) platform::freeBlock(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void ByteBuffer::grow(std::size_t bytes) {
  // Doubling keeps repeated appends cheap, and the sum covers one large request: at capacity 1000
  // with 900 used, 300 more bytes give 2000, while 5000 more give 5900.
  const std::size_t capacity = std::max(capacity_ * 2, size_ + bytes);
  auto* bigger = static_cast<char*>(platform::allocateBlock(capacity));
  // Thrown before any field changes, so the old block and its contents stay intact.
  if (bigger == nullptr) throw std::bad_alloc();
  if (size_ > 0) std::memcpy(bigger, data_, size_);
  if (data_ != nullptr) platform::freeBlock(data_, capacity_);
  data_ = bigger;
  capacity_ = capacity;
}

void ByteBuffer::append(std::string_view bytes) {
  char* p = room(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  commit(p + bytes.size());
}

namespace {

/** Room for the keys, punctuation and numbers of one song, texts aside. */
constexpr std::size_t kFixedBytes = 320;

char* put(char* p, std::string_view bytes) {
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

template <std::size_t N>
char* put(char* p, const char (&literal)[N]) {
  // N counts the literal's closing NUL, which must not reach the output.
  std::memcpy(p, literal, N - 1);
  return p + N - 1;
}

char* putNumber(char* p, std::int64_t value) {
  // The longest 64-bit value, -9223372036854775808, takes exactly 20 characters, so the conversion
  // can't run out of room.
  return std::to_chars(p, p + 20, value).ptr;
}

}  // namespace

void appendTrackJson(ByteBuffer& out, TrackView song, TrackJsonForm form) {
  const TrackTable& table = song.table();
  const std::size_t pos = song.position();
  const TrackTable::Packed& p = table.packed(pos);
  const TextPool& texts = table.texts();
  char idBuffer[24];
  const std::string_view id = table.idJson(pos, idBuffer);
  const std::string_view title = texts.json(p.title);
  const std::string_view artist = texts.json(p.artist);
  const std::string_view album = texts.json(p.album);
  const std::string_view albumArtist = texts.json(p.albumArtist);
  const std::string_view genre = texts.json(p.genre);
  const std::string_view ext = texts.json(p.ext);
  const std::string_view folder = texts.json(p.folder);
  const std::string_view rel =
      form == TrackJsonForm::kCache ? texts.json(p.rel) : std::string_view();
  // The folder counts twice because the cache form can repeat it inside "rel". A new text member
  // must be added to this sum, and new keys or numbers must still fit kFixedBytes.
  const std::size_t textBytes = id.size() + title.size() + artist.size() + album.size() +
                                albumArtist.size() + genre.size() + ext.size() + 2 * folder.size() +
                                rel.size();

  char* w = out.room(kFixedBytes + textBytes);
  w = put(w, "{\"id\":\"");
  w = put(w, id);
  w = put(w, "\",\"t\":\"");
  w = put(w, title);
  w = put(w, "\",\"ar\":\"");
  w = put(w, artist);
  w = put(w, "\",\"al\":\"");
  w = put(w, album);
  w = put(w, "\"");
  if (!albumArtist.empty()) {
    w = put(w, ",\"aa\":\"");
    w = put(w, albumArtist);
    w = put(w, "\"");
  }
  if (!genre.empty()) {
    w = put(w, ",\"g\":\"");
    w = put(w, genre);
    w = put(w, "\"");
  }
  if (const std::int64_t n = song.track(); n != 0) {
    w = put(w, ",\"n\":");
    w = putNumber(w, n);
  }
  if (const std::int64_t d = song.disc(); d != 0) {
    w = put(w, ",\"d\":");
    w = putNumber(w, d);
  }
  if (const std::int64_t y = song.year(); y != 0) {
    w = put(w, ",\"y\":");
    w = putNumber(w, y);
  }
  if (const std::int64_t ms = song.durationMs(); ms != 0) {
    w = put(w, ",\"ms\":");
    w = putNumber(w, ms);
  }
  w = put(w, ",\"sz\":");
  w = putNumber(w, p.size);
  w = put(w, ",\"ext\":\"");
  w = put(w, ext);
  w = put(w, "\"");
  if (p.flags & TrackTable::kArt) w = put(w, ",\"art\":true");
  w = put(w, ",\"f\":\"");
  w = put(w, folder);
  w = put(w, "\"");
  if (p.flags & TrackTable::kTagged) w = put(w, ",\"tg\":true");
  if (form == TrackJsonForm::kCache) {
    // The JSON form of folder + "/" + name is the two forms around the "/": escaping works
    // character by character, and no character spans the "/".
    w = put(w, ",\"rel\":\"");
    if (p.flags & TrackTable::kRelInFolder) {
      w = put(w, folder);
      w = put(w, "/");
    }
    w = put(w, rel);
    w = put(w, "\",\"mt\":");
    w = putNumber(w, p.modTime);
  }
  w = put(w, "}");
  out.commit(w);
}

void writeJson(JsonWriter& w, TrackView song) {
  ByteBuffer buffer;
  appendTrackJson(buffer, song, TrackJsonForm::kList);
  w.rawValue(buffer.view());
}

}  // namespace lumaro
