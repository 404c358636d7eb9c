// The reads of one song file by the tag check and then by TagLib, so that each byte comes from
// the file once. The check reads headers and small structures through windows that stay in
// memory, and each whole tag block it walks it keeps, together with the share of the tag-byte
// budget that covers it; TagLib's stream then reads the same headers and blocks from memory.
// So the limits the check applied hold for the very bytes TagLib reads, even if the file
// changes in between.
//
// Memory: the windows are at most kMaxWindowBytes (the oldest go first); a kept block lives
// until a read has taken all of it, or until dropBlocks.
//
// Not thread-safe: one FileReads for one reader thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "base/platform/memory.hpp"
#include "library/audio_file.hpp"
#include "library/tag_guard.hpp"

namespace lumaro {

class FileReads {
 public:
  /** Bytes a window holds: TagLib reads tag structures in many small pieces, the check too. */
  static constexpr std::size_t kWindow = 16384;
  static constexpr std::size_t kMaxWindowBytes = 512 * 1024;

  explicit FileReads(const AudioFile& file) : file_(file) {}
  FileReads(const FileReads&) = delete;
  FileReads& operator=(const FileReads&) = delete;

  const AudioFile& file() const { return file_; }
  std::int64_t size() const { return file_.size(); }

  /** Up to `length` bytes at `offset` into `buffer`: the count, short near the end of the file.
   *  From a kept block or a window where one holds them all (a kept block taken whole is let
   *  go); a read shorter than a window that none holds reads a new window; a longer one takes
   *  what memory holds of it and the rest from the file. */
  std::size_t readAt(void* buffer, std::size_t length, std::int64_t offset);

  /** Reads the `length` bytes at `offset` (fewer at the end of the file) and keeps them, with a
   *  share of the tag-byte budget for their size (see share), for the next reader: a view that
   *  stays valid until the next keep or share, or until a read takes all of the block. */
  std::string_view keep(std::int64_t offset, std::int64_t length);

  /** A share of `bytes` of the budget. Waits for it when this holds none; else takes it if it
   *  is free now, and otherwise lets go of the kept blocks (a reader reads them from the file
   *  again) before it waits, since a thread that waits while it holds shares could wait for
   *  ever once every holder waits. */
  TagBytesShare share(std::int64_t bytes);

  /** Lets go of every kept block and its share. */
  void dropBlocks();
  /** The bytes of the kept blocks. */
  std::int64_t keptBytes() const;

 private:
  /** Kept blocks of kLargeBlockBytes and more live outside the heap: a free of such a block
   *  returns its memory at once, where the allocator of the heap would keep it (and raise the
   *  size it serves from the heap to match), so that the peak of a scan over large tags grew. */
  template <typename T>
  struct OutsideHeap {
    using value_type = T;
    OutsideHeap() = default;
    template <typename U>
    explicit OutsideHeap(const OutsideHeap<U>&) {}
    T* allocate(std::size_t n) {
      if (n * sizeof(T) < platform::kLargeBlockBytes) return std::allocator<T>().allocate(n);
      void* block = platform::allocateBlock(n * sizeof(T));
      if (block == nullptr) throw std::bad_alloc();
      return static_cast<T*>(block);
    }
    void deallocate(T* p, std::size_t n) {
      if (n * sizeof(T) < platform::kLargeBlockBytes) return std::allocator<T>().deallocate(p, n);
      platform::freeBlock(p, n * sizeof(T));
    }
    friend bool operator==(const OutsideHeap&, const OutsideHeap&) { return true; }
  };
  using Bytes = std::basic_string<char, std::char_traits<char>, OutsideHeap<char>>;

  struct Span {
    std::int64_t start = 0;
    Bytes bytes;
    bool holds(std::int64_t offset, std::size_t length) const {
      return offset >= start && offset - start <= static_cast<std::int64_t>(bytes.size()) &&
             length <= bytes.size() - static_cast<std::size_t>(offset - start);
    }
  };
  struct Block {
    Span span;
    TagBytesShare share;
  };

  /** The window holding [offset, offset + length), read now if none does; null when the
   *  range is past the end of the file. */
  const Span* window(std::int64_t offset, std::size_t length);
  /** The kept block or window that holds the byte at `offset`, if any. */
  const Span* spanAt(std::int64_t offset) const;
  std::size_t copyOut(const Span& span, void* buffer, std::size_t length,
                      std::int64_t offset) const;

  const AudioFile& file_;
  std::deque<Span> windows_;  // oldest first
  std::size_t windowBytes_ = 0;
  std::list<Block> blocks_;  // a list: views of the others stay valid when one goes
};

}  // namespace lumaro
