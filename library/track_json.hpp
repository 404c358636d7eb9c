// The JSON forms of published songs, written straight from a TrackTable into a byte buffer: the
// same bytes as writeJson and writeTrackMembers of a TrackInfo, without a TrackInfo, a
// JsonWriter or an escaping pass (the pool holds every text's JSON form already).
//
// Not thread-safe: one buffer per writer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "library/track_table.hpp"

namespace lumaro {

/** A growable block of bytes written through a raw cursor: room() makes space, commit() says
 *  how much of it was used. Kept and reused by its owner, so that a large document's pages
 *  are touched (and faulted in) once rather than once per document. */
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { release(); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }
  void clear() { size_ = 0; }
  /** Frees the block. */
  void release();
  /** The write position, with room for at least `bytes` more bytes after it. */
  char* room(std::size_t bytes) {
    if (capacity_ - size_ < bytes) grow(bytes);
    return data_ + size_;
  }
  /** Everything up to `end` (a position returned by room() and moved forward) is written. */
  void commit(char* end) { size_ = static_cast<std::size_t>(end - data_); }
  void append(std::string_view bytes);
  void reserve(std::size_t bytes) { room(bytes); }

 private:
  void grow(std::size_t bytes);

  /** From platform::allocateBlock: large pages for a large buffer. */
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/** Which form of a song to write. */
enum class TrackJsonForm {
  kList,   // the song-list form of writeJson(JsonWriter&, const TrackInfo&)
  kCache,  // the cache-file element: the same members followed by "rel" and "mt"
};

/** Appends one song as a JSON object. */
void appendTrackJson(ByteBuffer& out, TrackView song, TrackJsonForm form);

/** The song-list form through the generic writer, for documents built with a JsonWriter. */
void writeJson(JsonWriter& w, TrackView song);

}  // namespace lumaro
