// Reading the tags of one open audio file with TagLib. The kind of file is decided by its
// content (an ID3v2 header, "fLaC", the first packet of an Ogg stream, an MP4 "ftyp" box,
// RIFF/WAVE, an MPEG/ADTS frame sync, a bare ID3v1 tag at the end), not by its name.
//
// Stateless; safe for concurrent use on different files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library/audio_file.hpp"

namespace lumaro {

/** What a song's tags say. Texts are UTF-8 exactly as stored (not cleaned). */
struct TagData {
  std::string title;
  std::string artist;
  std::string album;
  std::string albumArtist;
  std::string genre;
  std::int64_t year = 0;
  std::int64_t track = 0;  // the number before any "/", without the total
  std::int64_t disc = 0;   // likewise
  /** The tags hold a picture with at least one byte. */
  bool hasPicture = false;
  /** The bytes of that picture, filled only when asked for. */
  std::string picture;
  /** The size of that picture in bytes, also when its bytes weren't asked for. */
  std::int64_t pictureSize = 0;
};

/** Limits on the tag structures of one file, checked before TagLib reads them: TagLib follows
 *  nesting by recursion and needs tens of times a tag block's size in memory when the block is
 *  made of many small pieces. A file beyond any limit is read as a file without tags. */
/** MP4 containers inside each other (real files nest seven deep). */
inline constexpr int kMaxTagNesting = 16;
/** ID3v2 chapter and table-of-contents frames inside each other (real files: one). */
inline constexpr int kMaxChapterNesting = 4;
/** The bytes "CHAP" or "CTOC" in one ID3v2 tag: each could start a chapter frame, so their
 *  number bounds the nesting whatever the frames' layout. */
inline constexpr int kMaxChapterFrames = 1024;
/** MP4 atoms, ID3v2 frames, FLAC metadata blocks, RIFF chunks, APE items or comment fields of one
 *  file. */
inline constexpr int kMaxTagItems = 20000;
/** Bytes of one tag block: an ID3v2 or APE tag, a FLAC metadata block, an Ogg comment packet,
 *  an MP4 item list, a RIFF tag chunk. */
inline constexpr std::int64_t kMaxTagBytes = 16 << 20;
/** Bytes of text in one tag block (everything but pictures): TagLib keeps texts as wide strings,
 *  at four bytes a character, with an object per field. Real tags hold a few kilobytes. */
inline constexpr std::int64_t kMaxTagTextBytes = 1 << 20;
/** Bytes of tag blocks that all readers together hand to TagLib at once; a reader waits for its
 *  share. TagLib needs a few times a block's size, so this bounds the memory of tag reading
 *  whatever the number of readers (see bench/library/scan_memory_bench.cpp). */
inline constexpr std::int64_t kTagBytesInFlight = 32 << 20;

class FileReads;

enum class TagFormat { kUnknown, kMpeg, kFlac, kOggVorbis, kOggOpus, kOggFlac, kMp4, kWav };

/** The kind of tagged file `file` holds, from its first bytes (and its last 128 for a bare
 *  ID3v1 tag). Only when the content is inconclusive does the lower-cased extension `ext` count:
 *  ".mp3" and ".aac" then go to the MPEG reader, which also finds tags at the end of a file. */
TagFormat detectTagFormat(const AudioFile& file, std::string_view ext);

/** The tags of `file`, or nullopt when they can't be read or their structures go beyond the
 *  limits above. Audio properties are never computed: only the tag structures are read.
 *  Nothing TagLib throws escapes. Numbers that are negative or not numbers are 0. */
std::optional<TagData> readTags(const AudioFile& file, std::string_view ext, bool withPictureBytes);
/** The same for the file `reads` reads; what was read stays there for the next reader of the
 *  file (the duration probe). */
std::optional<TagData> readTags(FileReads& reads, std::string_view ext, bool withPictureBytes);

/** The whole number at the start of `text` (after white space, before any "/"); 0 when there
 *  is none. */
std::int64_t leadingNumber(std::string_view text);

}  // namespace lumaro
