// The texts of a published song list in one block of bytes. Artists, albums, genres, folders and
// extensions repeat across many songs and are stored once each; a song refers to its texts by
// their four-byte position in the block.
//
// Each text is kept with its JSON string form whenever that differs from the text itself (a
// quote, a backslash, "<", ">", "&", a control character, bytes that are not UTF-8, U+2028 or
// U+2029), so that writing a song list is copying: the check and the escaping are done once per
// distinct text when the pool is built, not once per song and request.
//
// A pool may extend another one (its root): positions below the root's size are the root's
// texts, shared with every list built on it, so that a rescan that changed a few songs doesn't
// copy the texts of all the others. A root never extends another pool.
//
// A TextPool is immutable once built and may be read from any number of threads. A
// TextPoolBuilder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/large_block_allocator.hpp"

namespace lumaro {

/** The position of a text in its pool. The empty text is always at 0. */
using TextRef = std::uint32_t;

/** The bytes of a pool. */
using PoolBytes = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;

class TextPool {
 public:
  /** A pool holding only the empty text. */
  TextPool();
  TextPool(TextPool&& other) noexcept { *this = std::move(other); }
  TextPool& operator=(TextPool&& other) noexcept;

  /** The text at `ref`. */
  std::string_view text(TextRef ref) const {
    std::size_t length = 0;
    bool escaped = false;
    const char* p = header(ref, length, escaped);
    return {p, length};
  }
  /** The text at `ref` as the contents of a JSON string literal (without the quotes), as
   *  appendJsonString writes it. */
  std::string_view json(TextRef ref) const {
    std::size_t length = 0;
    bool escaped = false;
    const char* p = header(ref, length, escaped);
    if (!escaped) return {p, length};
    p += length;
    std::size_t jsonLength = 0;
    p = readLength(p, jsonLength);
    return {p, jsonLength};
  }
  /** Bytes held by this pool, its root's aside. */
  std::size_t bytes() const { return size_; }
  /** The pool this one extends, or null. */
  const std::shared_ptr<const TextPool>& root() const { return root_; }

 private:
  friend class TextPoolBuilder;

  /** The length is stored in front of the text, seven bits a byte, lowest first. */
  static const char* readLength(const char* p, std::size_t& length) {
    std::size_t value = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(*p++);
      value |= static_cast<std::size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    length = value;
    return p;
  }
  /** The first length holds the text's length times two, plus one when the JSON form
   *  follows the text. */
  const char* header(TextRef ref, std::size_t& length, bool& escaped) const {
    if (ref < rootSize_) return root_->header(ref, length, escaped);
    std::size_t first = 0;
    const char* p = readLength(data_ + (ref - rootSize_), first);
    length = first >> 1;
    escaped = (first & 1) != 0;
    return p;
  }

  /** Taken over from the builder as it is, without a copy: at the end of a rescan the old
   *  list and the new one are both in memory already. */
  PoolBytes bytes_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const TextPool> root_;
  /** Positions below this are the root's. */
  TextRef rootSize_ = 0;
};

class TextPoolBuilder {
 public:
  /** A builder of a pool that extends `root` (a pool that extends no other), or of a pool of
   *  its own when `root` is null. */
  explicit TextPoolBuilder(std::shared_ptr<const TextPool> root = nullptr);

  /** The root of the pool being built, or null. */
  const std::shared_ptr<const TextPool>& root() const { return root_; }

  /** Takes over the texts of `pool`, which extends the same root, at the positions they have
   *  there; only on an empty builder. Later texts are not matched against them by intern(). */
  void carry(const TextPool& pool);
  /** Room for about `bytes` bytes of texts, so that building doesn't copy the block as it grows. */
  void reserve(std::size_t bytes);
  /** The text stored once: the same text given again gets the same position. */
  TextRef intern(std::string_view text);
  /** The text stored anew, for texts that rarely repeat (titles, file names): no lookup. */
  TextRef add(std::string_view text);
  /** The pool; the builder is empty afterwards. */
  TextPool finish();

  std::size_t bytes() const { return bytes_.size(); }

 private:
  TextRef append(std::string_view text);
  void grow();

  PoolBytes bytes_;
  std::shared_ptr<const TextPool> root_;
  TextRef rootSize_ = 0;
  /** Open addressing over the texts interned here (not the root's): position in bytes_ + 1, or
   *  0 for a free slot. */
  std::vector<TextRef> slots_;
  std::vector<std::uint32_t> slotHashes_;
  std::size_t interned_ = 0;
  std::string scratch_;
};

}  // namespace lumaro
