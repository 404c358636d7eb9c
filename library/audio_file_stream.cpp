#include "library/audio_file_stream.hpp"

#include <algorithm>
#include <limits>

namespace lumaro {

TagLib::ByteVector AudioFileStream::readBlock(unsigned long length) {
  if (position_ >= reads_.size() || length == 0) return {};
  // A damaged size field may ask for gigabytes; never allocate more than the file holds.
  const auto wanted = static_cast<std::size_t>(
      std::min<unsigned long>(length, static_cast<unsigned long>(reads_.size() - position_)));
  TagLib::ByteVector data(static_cast<unsigned int>(wanted), '\0');
  const std::size_t got = reads_.readAt(data.data(), data.size(), position_);
  data.resize(static_cast<unsigned int>(got));
  clearFooterFlags(data, position_);
  position_ += static_cast<std::int64_t>(got);
  return data;
}

void AudioFileStream::clearFooterFlags(TagLib::ByteVector& data, std::int64_t start) const {
  const auto end = start + static_cast<std::int64_t>(data.size());
  for (const std::int64_t at : footerFlags_) {
    if (at >= start && at < end) {
      char& flags = data[static_cast<unsigned int>(at - start)];
      flags = static_cast<char>(flags & ~0x10);
    }
  }
}

void AudioFileStream::seek(long offset, Position from) {
  std::int64_t base = 0;
  if (from == Current) base = position_;
  if (from == End) base = reads_.size();
  // Positions are reported as a long: a target beyond one is refused like a negative one. Each
  // sum is checked by comparing first, as the offset may be as large as a long allows.
  constexpr std::int64_t kLimit = std::numeric_limits<long>::max();
  if (offset < 0) {
    if (offset < -base) return;
  } else if (base > kLimit || offset > kLimit - base) {
    return;
  }
  const std::int64_t target = base + offset;
  if (target > kLimit) return;
  position_ = target;
}

}  // namespace lumaro
