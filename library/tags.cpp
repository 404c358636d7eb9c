#include "library/tags.hpp"

#include "library/audio_file_stream.hpp"
#include "library/file_reads.hpp"
#include "library/tag_guard.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

namespace lumaro {

namespace {

/** TagLib reports damaged files on its debug channel; a scan of a large folder would flood
 *  standard error, and a damaged file is not news here (it simply has fewer tags). */
class SilentDebugListener final : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

void silenceTagLib() {
  static SilentDebugListener listener;
  static const bool installed = [] {
    TagLib::setDebugListener(&listener);
    return true;
  }();
  (void)installed;
}

std::string utf8(const TagLib::String& text) {
  return text.to8Bit(true);
}

/** TagLib hands numbers over as unsigned: a negative text ("-3") arrives as 4294967293. No
 *  track, disc or year comes near 2^31, so anything above is a negative number, and absent. */
std::int64_t nonNegative(unsigned int value) {
  return value > static_cast<unsigned int>(std::numeric_limits<int>::max())
             ? 0
             : static_cast<std::int64_t>(value);
}

/** Which picture a song shows when its tags hold several: the first front cover with bytes,
 *  else the first picture with bytes in the order the tags store them. That is what players
 *  show and what users expect; "other" or "back cover" pictures only stand in when no front
 *  cover exists. */
template <typename Picture, typename IsFront, typename Bytes>
const Picture* choosePicture(const std::vector<const Picture*>& pictures, IsFront isFront,
                             Bytes bytes) {
  const Picture* first = nullptr;
  for (const Picture* p : pictures) {
    if (bytes(*p).isEmpty()) continue;
    if (isFront(*p)) return p;
    if (first == nullptr) first = p;
  }
  return first;
}

void takePicture(const TagLib::ByteVector& bytes, bool withBytes, TagData& out) {
  if (bytes.isEmpty()) return;
  out.hasPicture = true;
  out.pictureSize = static_cast<std::int64_t>(bytes.size());
  if (withBytes) out.picture.assign(bytes.data(), bytes.size());
}

void readGeneric(const TagLib::Tag* tag, TagData& out) {
  if (tag == nullptr) return;
  out.title = utf8(tag->title());
  out.artist = utf8(tag->artist());
  out.album = utf8(tag->album());
  out.genre = utf8(tag->genre());
  out.year = nonNegative(tag->year());
  out.track = nonNegative(tag->track());
}

void readId3v2(TagLib::ID3v2::Tag* tag, bool withBytes, TagData& out) {
  if (tag == nullptr) return;
  if (const auto& frames = tag->frameList("TPE2"); !frames.isEmpty()) {
    out.albumArtist = utf8(frames.front()->toString());
  }
  if (const auto& frames = tag->frameList("TPOS"); !frames.isEmpty()) {
    out.disc = leadingNumber(utf8(frames.front()->toString()));
  }
  if (out.hasPicture) return;
  // TagLib turns ID3v2.2 "PIC" frames into "APIC" frames, so one list covers 2.2 to 2.4.
  std::vector<const TagLib::ID3v2::AttachedPictureFrame*> pictures;
  for (const auto* frame : tag->frameList("APIC")) {
    if (const auto* p = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
      pictures.push_back(p);
    }
  }
  using Frame = TagLib::ID3v2::AttachedPictureFrame;
  if (const Frame* chosen = choosePicture(
          pictures, [](const Frame& p) { return p.type() == Frame::FrontCover; },
          [](const Frame& p) { return p.picture(); })) {
    takePicture(chosen->picture(), withBytes, out);
  }
}

void takeFlacPicture(const TagLib::List<TagLib::FLAC::Picture*>& list, bool withBytes,
                     TagData& out) {
  if (out.hasPicture) return;
  using Picture = TagLib::FLAC::Picture;
  std::vector<const Picture*> pictures(list.begin(), list.end());
  if (const Picture* chosen = choosePicture(
          pictures, [](const Picture& p) { return p.type() == Picture::FrontCover; },
          [](const Picture& p) { return p.data(); })) {
    takePicture(chosen->data(), withBytes, out);
  }
}

std::string firstField(const TagLib::Ogg::XiphComment* comment, const char* name) {
  const auto& fields = comment->fieldListMap();
  const auto it = fields.find(name);
  if (it == fields.end() || it->second.isEmpty()) return {};
  return utf8(it->second.front());
}

void readXiph(TagLib::Ogg::XiphComment* comment, bool withBytes, TagData& out) {
  if (comment == nullptr) return;
  out.albumArtist = firstField(comment, "ALBUMARTIST");
  if (out.albumArtist.empty()) out.albumArtist = firstField(comment, "ALBUM ARTIST");
  out.disc = leadingNumber(firstField(comment, "DISCNUMBER"));
  // METADATA_BLOCK_PICTURE (and the older COVERART) fields, decoded by TagLib.
  takeFlacPicture(comment->pictureList(), withBytes, out);
}

/** The values of the comment fields named `name`, joined by a space as TagLib joins them. */
std::string joinedField(const CommentFields& fields, std::string_view name) {
  std::string out;
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (key != name) continue;
    if (!first) out.push_back(' ');
    out += value;
    first = false;
  }
  return out;
}

std::string firstRawField(const CommentFields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

/** The texts of a Vorbis comment as stored, in place of TagLib's, which end at the first NUL
 *  character. A text the comment doesn't hold stays as TagLib found it (a FLAC file's ID3v2 tag
 *  may hold it). */
void readRawComment(const CommentFields& fields, TagData& out) {
  const auto take = [&fields](std::string_view name, std::string& into) {
    if (std::string value = joinedField(fields, name); !value.empty()) into = std::move(value);
  };
  take("TITLE", out.title);
  take("ARTIST", out.artist);
  take("ALBUM", out.album);
  take("GENRE", out.genre);
  std::string albumArtist = firstRawField(fields, "ALBUMARTIST");
  if (albumArtist.empty()) albumArtist = firstRawField(fields, "ALBUM ARTIST");
  if (!albumArtist.empty()) out.albumArtist = std::move(albumArtist);
}

void readMp4(TagLib::MP4::Tag* tag, bool withBytes, TagData& out) {
  if (tag == nullptr) return;
  if (tag->contains("aART")) {
    const auto list = tag->item("aART").toStringList();
    if (!list.isEmpty()) out.albumArtist = utf8(list.front());
  }
  if (tag->contains("disk")) out.disc = std::max(0, tag->item("disk").toIntPair().first);
  if (tag->contains("covr")) {
    // MP4 cover atoms carry no picture type: the first one with bytes is the cover.
    for (const auto& art : tag->item("covr").toCoverArtList()) {
      if (!art.data().isEmpty()) {
        takePicture(art.data(), withBytes, out);
        break;
      }
    }
  }
}

bool startsWithBytes(const unsigned char* data, std::size_t size, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return size >= n && std::memcmp(data, prefix, n) == 0;
}

/** An Ogg file of type `OggFile` (Vorbis, Opus or FLAC in Ogg): its Vorbis comment, with the
 *  texts as stored. False when TagLib can't read it. */
template <typename OggFile>
bool readOgg(AudioFileStream& stream, const TagLayout& layout, bool withBytes, TagData& out) {
  OggFile f(&stream, false);
  if (!f.isValid()) return false;
  readGeneric(f.tag(), out);
  readXiph(f.tag(), withBytes, out);
  if (layout.comment) readRawComment(*layout.comment, out);
  return true;
}

template <typename Reader>
TagFormat detectFormat(Reader& file, std::string_view ext);

std::optional<TagData> readTagsUnchecked(FileReads& reads, std::string_view ext, bool withBytes) {
  // The check and TagLib read through one FileReads: TagLib finds the headers and tag blocks
  // the check read in memory.
  const TagFormat format = detectFormat(reads, ext);
  if (format == TagFormat::kUnknown) return std::nullopt;
  const Result<TagLayout> layout = inspectTagLayout(reads, format);
  if (!layout) return std::nullopt;
  const TagBytesShare share = reads.share(layout.value().tagBytes);
  silenceTagLib();
  AudioFileStream stream(reads);
  for (const std::int64_t tagAt : layout.value().id3v2Footers)
    stream.hideId3v2Footer(tagAt);
  TagData out;
  // readProperties = false everywhere: audio properties would read far more of the file than
  // the duration probe does, and the song list takes its durations from the probe.
  switch (format) {
    case TagFormat::kMpeg: {
      TagLib::MPEG::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
      if (!f.isValid()) return std::nullopt;
      readGeneric(f.tag(), out);
      if (f.hasID3v2Tag()) readId3v2(f.ID3v2Tag(), withBytes, out);
      break;
    }
    case TagFormat::kFlac: {
      TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
      if (!f.isValid()) return std::nullopt;
      readGeneric(f.tag(), out);
      takeFlacPicture(f.pictureList(), withBytes, out);
      if (f.hasXiphComment()) readXiph(f.xiphComment(), withBytes, out);
      if (f.hasXiphComment() && layout.value().comment)
        readRawComment(*layout.value().comment, out);
      if (f.hasID3v2Tag() && out.albumArtist.empty()) readId3v2(f.ID3v2Tag(), withBytes, out);
      break;
    }
    case TagFormat::kOggVorbis:
      if (!readOgg<TagLib::Ogg::Vorbis::File>(stream, layout.value(), withBytes, out)) {
        return std::nullopt;
      }
      break;
    case TagFormat::kOggOpus:
      if (!readOgg<TagLib::Ogg::Opus::File>(stream, layout.value(), withBytes, out)) {
        return std::nullopt;
      }
      break;
    case TagFormat::kOggFlac:
      if (!readOgg<TagLib::Ogg::FLAC::File>(stream, layout.value(), withBytes, out)) {
        return std::nullopt;
      }
      break;
    case TagFormat::kMp4: {
      TagLib::MP4::File f(&stream, false);
      if (!f.isValid()) return std::nullopt;
      readGeneric(f.tag(), out);
      readMp4(f.tag(), withBytes, out);
      break;
    }
    case TagFormat::kWav: {
      TagLib::RIFF::WAV::File f(&stream, false);
      if (!f.isValid()) return std::nullopt;
      // tag() of a WAV file is its ID3v2 chunk only; RIFF INFO lists stand in without one.
      if (f.hasID3v2Tag()) {
        readGeneric(f.ID3v2Tag(), out);
        readId3v2(f.ID3v2Tag(), withBytes, out);
      } else if (f.hasInfoTag()) {
        readGeneric(f.InfoTag(), out);
      }
      break;
    }
    case TagFormat::kUnknown:
      return std::nullopt;
  }
  return out;
}

}  // namespace

std::int64_t leadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return 0;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

namespace {

/** detectTagFormat for a reader of either kind (AudioFile, FileReads). */
template <typename Reader>
TagFormat detectFormat(Reader& file, std::string_view ext) {
  unsigned char head[64];
  const std::size_t n = file.readAt(head, sizeof head, 0);
  if (startsWithBytes(head, n, "ID3") && n >= 10) {
    // An ID3v2 tag may precede FLAC as well as MPEG audio; look behind it.
    const std::int64_t size = (std::int64_t{head[6] & 0x7F} << 21) |
                              (std::int64_t{head[7] & 0x7F} << 14) |
                              (std::int64_t{head[8] & 0x7F} << 7) | (head[9] & 0x7F);
    const bool footer = head[3] == 4 && (head[5] & 0x10) != 0;
    unsigned char behind[4];
    const std::size_t got = file.readAt(behind, sizeof behind, size + (footer ? 20 : 10));
    return startsWithBytes(behind, got, "fLaC") ? TagFormat::kFlac : TagFormat::kMpeg;
  }
  if (startsWithBytes(head, n, "fLaC")) return TagFormat::kFlac;
  if (startsWithBytes(head, n, "OggS") && n >= 27) {
    // The first packet of the first page names the codec.
    const std::int64_t packet = 27 + std::int64_t{head[26]};
    unsigned char codec[8];
    const std::size_t got = file.readAt(codec, sizeof codec, packet);
    if (startsWithBytes(codec, got, "\x01vorbis")) return TagFormat::kOggVorbis;
    if (startsWithBytes(codec, got, "OpusHead")) return TagFormat::kOggOpus;
    if (startsWithBytes(codec, got,
                        "\x7f"
                        "FLAC"))
      return TagFormat::kOggFlac;
    return TagFormat::kUnknown;
  }
  if (n >= 8 && (std::memcmp(head + 4, "ftyp", 4) == 0 || std::memcmp(head + 4, "moov", 4) == 0)) {
    return TagFormat::kMp4;
  }
  if (startsWithBytes(head, n, "RIFF") && n >= 12 && std::memcmp(head + 8, "WAVE", 4) == 0) {
    return TagFormat::kWav;
  }
  // An MPEG audio frame (eleven set sync bits) or an ADTS header (twelve).
  if (n >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return TagFormat::kMpeg;
  if (file.size() >= 128) {
    unsigned char tail[3];
    if (file.readAt(tail, sizeof tail, file.size() - 128) == 3 &&
        std::memcmp(tail, "TAG", 3) == 0) {
      return TagFormat::kMpeg;
    }
  }
  if (ext == ".mp3" || ext == ".aac") return TagFormat::kMpeg;
  return TagFormat::kUnknown;
}

}  // namespace

TagFormat detectTagFormat(const AudioFile& file, std::string_view ext) {
  return detectFormat(file, ext);
}

std::optional<TagData> readTags(const AudioFile& file, std::string_view ext,
                                bool withPictureBytes) {
  FileReads reads(file);
  return readTags(reads, ext, withPictureBytes);
}

std::optional<TagData> readTags(FileReads& reads, std::string_view ext, bool withPictureBytes) {
  try {
    return readTagsUnchecked(reads, ext, withPictureBytes);
  } catch (...) {
    // TagLib is not known to throw, but a damaged file must never end a scan; bad_alloc from a
    // hostile size field included.
    return std::nullopt;
  }
}

}  // namespace lumaro
