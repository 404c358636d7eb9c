// The check that every file passes before TagLib reads its tags. TagLib follows nested
// structures (MP4 atoms inside atoms, ID3v2 chapter frames inside chapter frames) by recursion
// without a bound, and keeps an object for every atom, frame, block, chunk and field it meets,
// which costs tens of times a tag block's size in memory when the block is made of tiny pieces.
// This check walks the same structures without recursion, with the limits of tags.hpp, reading
// only the tag blocks (never the audio), and refuses a file that goes beyond any of them. What
// it read stays in memory for TagLib (file_reads.hpp), so each byte is read from the file once.
//
// It also hands back the Vorbis comment of FLAC and Ogg files as stored: TagLib's texts end at
// the first NUL character, these keep the whole value.
//
// Stateless; safe for concurrent use on different files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "library/audio_file.hpp"
#include "library/tags.hpp"

namespace lumaro {

/** The fields of a Vorbis comment in stored order: names upper-cased (ASCII), values as stored,
 *  NUL characters included. */
using CommentFields = std::vector<std::pair<std::string, std::string>>;

struct TagLayout {
  /** The text fields of the Vorbis comment of a FLAC or Ogg file, when it has one (pictures
   *  and other long fields are left to TagLib). */
  std::optional<CommentFields> comment;
  /** Bytes of the tag blocks TagLib will read, which its memory grows with. */
  std::int64_t tagBytes = 0;
  /** Where each ID3v2.4 tag that ends with a footer starts. */
  std::vector<std::int64_t> id3v2Footers;
};

/** A share of kTagBytesInFlight, held while it lives; waits until the share is free. Whoever
 *  holds tag blocks in memory (this check, TagLib) holds a share of their size. A thread never
 *  waits for a share while it holds another: that could wait for ever once every holder waits.
 *  Moving a share hands it over. */
class TagBytesShare {
 public:
  explicit TagBytesShare(std::int64_t bytes);
  /** The share when it is free now, without waiting; nullopt otherwise. */
  static std::optional<TagBytesShare> tryTake(std::int64_t bytes);
  ~TagBytesShare();
  TagBytesShare(TagBytesShare&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  TagBytesShare& operator=(TagBytesShare&&) = delete;
  TagBytesShare(const TagBytesShare&) = delete;
  TagBytesShare& operator=(const TagBytesShare&) = delete;

 private:
  struct Taken {};
  TagBytesShare(std::int64_t bytes, Taken) : bytes_(bytes) {}
  std::int64_t bytes_;
};

class FileReads;

/** Walks the tag structures of the file `reads` reads, taken to be of kind `format`: an error
 *  naming the first limit the file goes beyond, else what the walk found that the tag reader
 *  uses. The tag blocks it walked stay kept in `reads`, each with its share of the budget, for
 *  the tag reader to read from memory. */
Result<TagLayout> inspectTagLayout(FileReads& reads, TagFormat format);
/** The same for a file read by nobody after the check. */
Result<TagLayout> inspectTagLayout(const AudioFile& file, TagFormat format);

/** The text fields of a Vorbis comment body (vendor length, vendor, field count, fields): those
 *  the tag reader takes, other fields left out; nullopt when the body is damaged or holds more
 *  than kMaxTagItems fields. */
std::optional<CommentFields> parseVorbisComment(std::string_view body);

}  // namespace lumaro
