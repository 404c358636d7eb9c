// TagLib's view of an AudioFile, through the FileReads of the tag check: a read-only stream whose
// position is its own, so the duration probe (which reads by absolute position) never depends on
// where TagLib stopped.
//
// Not thread-safe: one stream per TagLib file object, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <taglib/tiostream.h>

#include "library/file_reads.hpp"

namespace lumaro {

class AudioFileStream final : public TagLib::IOStream {
 public:
  explicit AudioFileStream(FileReads& reads) : reads_(reads) {}

  /** Shows TagLib the ID3v2.4 tag that starts at `tagAt` without the flag of its footer. TagLib
   *  1.13 takes the footer's 10 bytes off the end of the frames although the tag's size never
   *  counted them, and so drops the last frame of a tag with a footer (which has no padding)
   *  when that frame is short, as a track number is. Without the flag it reads every frame; the
   *  footer itself is then 10 bytes between the tag and what follows, which TagLib passes over
   *  as it does any such gap. */
  void hideId3v2Footer(std::int64_t tagAt) { footerFlags_.push_back(tagAt + 5); }

  TagLib::FileName name() const override { return reads_.file().path().c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override;

  // Songs are only ever read.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  void truncate(long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }

  /** Moves to `offset` from `from`, as TagLib's own file stream does: a target before the start
   *  of the file, or one `tell` can't report, leaves the position where it was. TagLib computes
   *  targets from size fields of the file (an atom's position plus its length) without checking
   *  them; one that wraps to a negative number must not send it back to the start, where it
   *  would read the same structures again without end. A target past the end is taken: reads
   *  there find nothing. */
  void seek(long offset, Position from = Beginning) override;
  void clear() override {}
  long tell() const override { return static_cast<long>(position_); }
  long length() override { return static_cast<long>(reads_.size()); }

 private:
  /** Clears the footer flag in `data`, read from `start`, where it holds a hidden one. */
  void clearFooterFlags(TagLib::ByteVector& data, std::int64_t start) const;

  FileReads& reads_;
  std::vector<std::int64_t> footerFlags_;  // positions of flag bytes shown without 0x10
  std::int64_t position_ = 0;
};

}  // namespace lumaro
