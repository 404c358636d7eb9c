#include "library/file_reads.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace lumaro {

namespace {

/** Windows start on a multiple of this where the read still fits, so that the check and TagLib,
 *  reading a structure from slightly different places, meet in the same window. */
constexpr std::int64_t kWindowAlign = 4096;

}  // namespace

std::size_t FileReads::copyOut(const Span& span, void* buffer, std::size_t length,
                               std::int64_t offset) const {
  std::memcpy(buffer, span.bytes.data() + (offset - span.start), length);
  return length;
}

const FileReads::Span* FileReads::window(std::int64_t offset, std::size_t length) {
  for (const Span& w : windows_) {
    if (w.holds(offset, length)) return &w;
  }
  std::int64_t start = offset - offset % kWindowAlign;
  if (offset + static_cast<std::int64_t>(length) > start + static_cast<std::int64_t>(kWindow)) {
    start = offset;
  }
  Span w;
  w.start = start;
  w.bytes.resize(static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(kWindow), size() - start)));
  w.bytes.resize(file_.readAt(w.bytes.data(), w.bytes.size(), start));
  if (!w.holds(offset, length)) return nullptr;  // the file is shorter than it was
  windowBytes_ += w.bytes.size();
  windows_.push_back(std::move(w));
  while (windowBytes_ > kMaxWindowBytes && windows_.size() > 1) {
    windowBytes_ -= windows_.front().bytes.size();
    windows_.pop_front();
  }
  return &windows_.back();
}

const FileReads::Span* FileReads::spanAt(std::int64_t offset) const {
  for (const Block& b : blocks_) {
    if (b.span.holds(offset, 1)) return &b.span;
  }
  for (const Span& w : windows_) {
    if (w.holds(offset, 1)) return &w;
  }
  return nullptr;
}

std::size_t FileReads::readAt(void* buffer, std::size_t length, std::int64_t offset) {
  if (offset < 0 || offset >= size() || length == 0) return 0;
  length = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(length), size() - offset));
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    if (!it->span.holds(offset, length)) continue;
    const std::size_t n = copyOut(it->span, buffer, length, offset);
    // A reader that took the whole block holds it now; this copy is no longer needed.
    if (length == it->span.bytes.size()) blocks_.erase(it);
    return n;
  }
  if (length < kWindow) {
    if (const Span* w = window(offset, length)) return copyOut(*w, buffer, length, offset);
    return file_.readAt(buffer, length, offset);
  }
  // A long read: what is in memory from there, the rest from the file.
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const std::int64_t at = offset + static_cast<std::int64_t>(done);
    const std::size_t left = length - done;
    if (const Span* span = spanAt(at)) {
      const auto held = static_cast<std::size_t>(
          span->start + static_cast<std::int64_t>(span->bytes.size()) - at);
      done += copyOut(*span, out + done, std::min(left, held), at);
      continue;
    }
    // Up to where memory holds the next bytes.
    std::int64_t until = at + static_cast<std::int64_t>(left);
    for (const Block& b : blocks_) {
      if (b.span.start > at && !b.span.bytes.empty()) until = std::min(until, b.span.start);
    }
    for (const Span& w : windows_) {
      if (w.start > at && !w.bytes.empty()) until = std::min(until, w.start);
    }
    const std::size_t want = static_cast<std::size_t>(until - at);
    const std::size_t got = file_.readAt(out + done, want, at);
    done += got;
    if (got < want) break;  // the file is shorter than it was
  }
  return done;
}

TagBytesShare FileReads::share(std::int64_t bytes) {
  if (!blocks_.empty()) {
    if (std::optional<TagBytesShare> now = TagBytesShare::tryTake(bytes)) return std::move(*now);
    dropBlocks();
  }
  return TagBytesShare(bytes);
}

std::string_view FileReads::keep(std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length <= 0 || offset >= size()) return {};
  length = std::min(length, size() - offset);
  TagBytesShare held = share(length);
  Span span;
  span.start = offset;
  span.bytes.resize(static_cast<std::size_t>(length));
  span.bytes.resize(readAt(span.bytes.data(), span.bytes.size(), offset));
  blocks_.push_back(Block{std::move(span), std::move(held)});
  return blocks_.back().span.bytes;
}

void FileReads::dropBlocks() {
  blocks_.clear();
}

std::int64_t FileReads::keptBytes() const {
  std::int64_t total = 0;
  for (const Block& b : blocks_)
    total += static_cast<std::int64_t>(b.span.bytes.size());
  return total;
}

}  // namespace lumaro
