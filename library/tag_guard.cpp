#include "library/tag_guard.hpp"

#include "library/file_reads.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>

namespace lumaro {

namespace {

std::uint32_t be24(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | be24(p + 1);
}
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint64_t be64(const unsigned char* p) {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

/** Up to `length` bytes at `offset` (fewer at the end of the file). */
std::string readBytes(FileReads& file, std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length <= 0 || offset >= file.size()) return {};
  length = std::min(length, file.size() - offset);
  std::string out(static_cast<std::size_t>(length), '\0');
  out.resize(file.readAt(out.data(), out.size(), offset));
  return out;
}

/** A 28-bit number in four bytes of seven bits, as ID3v2 stores sizes; like TagLib, a number
 *  whose bytes have their top bit set is taken as a plain 32-bit number instead. */
std::uint32_t syncSafeOrPlain(const unsigned char* p) {
  if (((p[0] | p[1] | p[2] | p[3]) & 0x80) != 0) return be32(p);
  return (std::uint32_t{p[0]} << 21) | (std::uint32_t{p[1]} << 14) | (std::uint32_t{p[2]} << 7) |
         p[3];
}

/** ID3v2 unsynchronisation undone: every 0x00 that follows 0xFF is dropped. */
std::string undoUnsync(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    out.push_back(data[i]);
    if (data[i] == '\xFF' && i + 1 < data.size() && data[i + 1] == '\0') ++i;
  }
  return out;
}

/** Shares kTagBytesInFlight among the readers of all scans. */
class TagByteBudget {
 public:
  static TagByteBudget& instance() {
    static TagByteBudget* budget = new TagByteBudget;
    return *budget;
  }
  void acquire(std::int64_t bytes) {
    std::unique_lock lock(mu_);
    // A block larger than the whole budget (none passes the check) still gets it alone.
    changed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= kTagBytesInFlight; });
    used_ += bytes;
  }
  bool tryAcquire(std::int64_t bytes) {
    std::lock_guard lock(mu_);
    if (used_ != 0 && used_ + bytes > kTagBytesInFlight) return false;
    used_ += bytes;
    return true;
  }
  void release(std::int64_t bytes) {
    {
      std::lock_guard lock(mu_);
      used_ -= bytes;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t used_ = 0;  // guarded by mu_
};

Error limitError(std::string what) {
  return Error("tags beyond the reader's limits: " + std::move(what));
}

/** A size field that points past the end of the file or of the structure around it. TagLib adds
 *  such sizes to positions without a check and seeks to the sum, which may wrap to a negative
 *  position; every walk here compares a size with what is left before adding it. */
Error damagedError(std::string what) {
  return Error("damaged tags: " + std::move(what));
}

// --- ID3v2 ---

struct Id3Counts {
  int frames = 0;
  std::int64_t textBytes = 0;
};

/** Walks a list of ID3v2 frames in `data` from `pos` on, and the frames embedded in chapter and
 *  table-of-contents frames, as TagLib's frame factory would find them. */
Status walkId3Frames(std::string_view data, std::size_t pos, int version, int depth,
                     Id3Counts& counts) {
  const std::size_t header = version < 3 ? 6 : 10;
  while (pos < data.size() && data.size() - pos > header) {
    const unsigned char* p = bytes(data) + pos;
    if (p[0] == 0) break;  // padding
    std::uint32_t size = 0;
    if (version < 3) {
      size = be24(p + 3);
    } else if (version == 3) {
      size = be32(p + 4);
    } else {
      size = syncSafeOrPlain(p + 4);
    }
    // TagLib stops at a frame that is empty or runs past the data.
    if (size == 0 || size > data.size() - pos - header) break;
    if (++counts.frames > kMaxTagItems) {
      return limitError("more than " + std::to_string(kMaxTagItems) + " ID3v2 frames");
    }
    // Everything but pictures and chapters (whose embedded frames count themselves) is taken
    // as text.
    const std::string_view frameId = data.substr(pos, version < 3 ? 3 : 4);
    if (frameId != "APIC" && frameId != "PIC" && frameId != "CHAP" && frameId != "CTOC") {
      counts.textBytes += size;
      if (counts.textBytes > kMaxTagTextBytes) {
        return limitError("more than " + std::to_string(kMaxTagTextBytes) + " bytes of ID3v2 text");
      }
    }
    if (version >= 3) {
      const unsigned char format = p[9];
      const bool compressed = version == 3 ? (format & 0x80) != 0 : (format & 0x08) != 0;
      // A compressed frame inflates to any size; real tags don't compress frames.
      if (compressed) return limitError("a compressed ID3v2 frame");
      const std::string_view id = data.substr(pos, 4);
      if (id == "CHAP" || id == "CTOC") {
        if (depth + 1 > kMaxChapterNesting) {
          return limitError("ID3v2 chapter frames nested more than " +
                            std::to_string(kMaxChapterNesting) + " deep");
        }
        std::string body(data.substr(pos + header, size));
        if (version == 4 && (format & 0x02) != 0) body = undoUnsync(body);
        if (version == 4 && (format & 0x01) != 0)
          body.erase(0, std::min<std::size_t>(4, body.size()));
        // The element name, then four times (chapters) or flags, a count and the names of
        // the entries (tables of contents); embedded frames follow.
        std::size_t at = body.find('\0');
        if (at != std::string::npos) {
          ++at;
          if (id == "CHAP") {
            at += 16;
          } else if (at + 2 <= body.size()) {
            const int entries = static_cast<unsigned char>(body[at + 1]);
            at += 2;
            for (int i = 0; i < entries && at < body.size(); ++i) {
              const std::size_t end = body.find('\0', at);
              at = end == std::string::npos ? body.size() : end + 1;
            }
          }
          if (at < body.size()) {
            if (Status s = walkId3Frames(body, at, version, depth + 1, counts); !s) return s;
          }
        }
      }
    }
    pos += header + size;
  }
  return {};
}

/** Checks the ID3v2 tag at `offset`, if there is one: its size in bytes (0 without one). Where
 *  it is an ID3v2.4 tag with a footer, `offset` is added to `footers`. */
Result<std::int64_t> checkId3v2(FileReads& file, std::int64_t offset,
                                std::vector<std::int64_t>& footers) {
  const std::string head = readBytes(file, offset, 10);
  if (head.size() < 10 || head.compare(0, 3, "ID3") != 0) return std::int64_t{0};
  const unsigned char* h = bytes(head);
  const int version = h[3];
  const unsigned char flags = h[5];
  const std::int64_t size = (std::int64_t{h[6] & 0x7F} << 21) | (std::int64_t{h[7] & 0x7F} << 14) |
                            (std::int64_t{h[8] & 0x7F} << 7) | (h[9] & 0x7F);
  if (size > kMaxTagBytes) return limitError("an ID3v2 tag of " + std::to_string(size) + " bytes");
  std::string undone;
  std::string_view data = file.keep(offset + 10, size);
  if (version <= 3 && (flags & 0x80) != 0) {
    undone = undoUnsync(data);
    data = undone;
  }
  // Every chapter frame TagLib could nest names itself "CHAP" or "CTOC" in these bytes (undoing
  // unsynchronisation only removes bytes after 0xFF), so their number bounds the nesting even
  // where this walk and TagLib's would part.
  int chapters = 0;
  for (std::size_t at = 0; (at = data.find('C', at)) != std::string::npos; ++at) {
    if (data.compare(at, 4, "CHAP") == 0 || data.compare(at, 4, "CTOC") == 0) {
      if (++chapters > kMaxChapterFrames) {
        return limitError("more than " + std::to_string(kMaxChapterFrames) +
                          " ID3v2 chapter frames");
      }
    }
  }
  std::size_t pos = 0;
  if ((flags & 0x40) != 0 && version >= 3 && data.size() >= 4) {
    // TagLib skips an extended header only when it fits in the tag, and otherwise reads frames
    // from the start of the tag. The size is compared before it is added: a 32-bit sum wrapped
    // to a few bytes in, where this walk saw other frames than TagLib's.
    const std::uint32_t extended = version == 4 ? syncSafeOrPlain(bytes(data)) : be32(bytes(data));
    if (extended <= data.size()) pos = std::size_t{extended} + (version == 4 ? 0 : 4);
  }
  Id3Counts counts;
  if (Status s = walkId3Frames(data, pos, version, 0, counts); !s) return s.error();
  const bool footer = version == 4 && (flags & 0x10) != 0;
  if (footer) footers.push_back(offset);
  return 10 + size + (footer ? 10 : 0);
}

/** The first frame header at `pos` that TagLib will take for audio: a valid MPEG header whose
 *  frame is followed by another header of the same kind. */
bool mpegFrameAt(FileReads& file, std::int64_t pos) {
  const std::string h = readBytes(file, pos, 4);
  if (h.size() < 4) return false;
  const unsigned char* b = bytes(h);
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const int version = (b[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layer = (b[1] >> 1) & 3;    // 3 Layer I, 2 Layer II, 1 Layer III
  const int bitrateIndex = b[2] >> 4;
  const int rateIndex = (b[2] >> 2) & 3;
  if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) {
    return false;
  }
  static constexpr int kBitrates[2][3][16] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
  static constexpr int kRates[3][3] = {
      {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  const int v = version == 3 ? 0 : version == 2 ? 1 : 2;
  const int l = 3 - layer;  // 0 Layer I, 1 Layer II, 2 Layer III
  const std::int64_t bitrate = kBitrates[v == 0 ? 0 : 1][l][bitrateIndex] * 1000;
  const std::int64_t rate = kRates[v][rateIndex];
  const int padding = (b[2] >> 1) & 1;
  std::int64_t length = 0;
  if (l == 0) {
    length = (12 * bitrate / rate + padding) * 4;
  } else {
    const int factor = (l == 2 && v != 0) ? 72 : 144;
    length = factor * bitrate / rate + padding;
  }
  const std::string next = readBytes(file, pos + length, 3);
  if (next.size() < 3) return false;
  const unsigned char* n = bytes(next);
  return n[0] == 0xFF && (n[1] & 0xFE) == (b[1] & 0xFE) && (n[2] & 0x0C) == (b[2] & 0x0C);
}

/** TagLib's MPEG reader takes an ID3v2 tag found anywhere before the first audio frame, so the
 *  search goes as far as TagLib's does (through the whole of a file without frames it knows,
 *  such as raw AAC). The bytes of the tag blocks. */
Result<std::int64_t> checkMpeg(FileReads& file, std::vector<std::int64_t>& footers) {
  // Blocks that fit in the windows TagLib reads the head of the file from next.
  constexpr std::size_t kBlock = FileReads::kWindow - 4;
  std::int64_t tagAt = -1;
  std::int64_t pos = 0;
  for (bool found = false; !found && pos < file.size(); pos += kBlock) {
    const std::string block = readBytes(file, pos, kBlock + 2);
    if (block.size() < 3) break;
    const auto* b = bytes(block);
    for (std::size_t i = 0; i + 2 < block.size() && i < kBlock; ++i) {
      if (b[i] == 'I' && block.compare(i, 3, "ID3") == 0) {
        tagAt = pos + static_cast<std::int64_t>(i);
        found = true;
        break;
      }
      // Frame sync and a layer (ADTS headers have none and are no frames to TagLib).
      if (b[i] == 0xFF && (b[i + 1] & 0xE0) == 0xE0 && (b[i + 1] & 0x06) != 0 &&
          mpegFrameAt(file, pos + static_cast<std::int64_t>(i))) {
        found = true;
        break;
      }
    }
  }
  std::int64_t tagBytes = 0;
  if (tagAt >= 0) {
    const Result<std::int64_t> id3 = checkId3v2(file, tagAt, footers);
    if (!id3) return id3.error();
    tagBytes += id3.value();
  }
  // An APE tag at the end, before any ID3v1 tag.
  for (const std::int64_t footerAt : {file.size() - 32, file.size() - 128 - 32}) {
    const std::string footer = readBytes(file, footerAt, 32);
    if (footer.size() < 32 || footer.compare(0, 8, "APETAGEX") != 0) continue;
    const std::uint32_t size = le32(bytes(footer) + 12);
    const std::uint32_t items = le32(bytes(footer) + 16);
    if (size > kMaxTagBytes) return limitError("an APE tag of " + std::to_string(size) + " bytes");
    if (items > kMaxTagItems)
      return limitError("more than " + std::to_string(kMaxTagItems) + " APE items");
    tagBytes += size;
    // The items (their size, flags, a NUL-terminated key, the value) end at the footer; text
    // values count toward the text limit, binary ones (pictures) do not.
    const std::int64_t itemBytes =
        std::min<std::int64_t>(std::max<std::int64_t>(0, size - 32), footerAt);
    const std::string_view data = file.keep(footerAt - itemBytes, itemBytes);
    std::int64_t text = 0;
    for (std::size_t at = 0; at + 8 < data.size();) {
      const std::uint32_t valueSize = le32(bytes(data) + at);
      const std::uint32_t itemFlags = le32(bytes(data) + at + 4);
      const std::size_t keyEnd = data.find('\0', at + 8);
      if (keyEnd == std::string::npos || valueSize > data.size() - keyEnd - 1) break;
      if (((itemFlags >> 1) & 3) == 0) {
        text += valueSize;
        if (text > kMaxTagTextBytes) {
          return limitError("more than " + std::to_string(kMaxTagTextBytes) + " bytes of APE text");
        }
      }
      at = keyEnd + 1 + valueSize;
    }
  }
  return tagBytes;
}

// --- Vorbis comments, FLAC, Ogg ---

/** The field count and the bytes of text of a Vorbis comment body (pictures not counted). */
Status checkComment(std::string_view body) {
  const unsigned char* b = bytes(body);
  if (body.size() < 4) return {};
  std::size_t pos = 4 + std::size_t{le32(b)};
  if (pos + 4 > body.size() || pos < 4) return {};
  const std::uint32_t count = le32(b + pos);
  if (count > static_cast<std::uint32_t>(kMaxTagItems)) {
    return limitError("more than " + std::to_string(kMaxTagItems) + " comment fields");
  }
  pos += 4;
  std::int64_t text = 0;
  for (std::uint32_t i = 0; i < count && pos + 4 <= body.size(); ++i) {
    const std::size_t length = le32(b + pos);
    pos += 4;
    if (length > body.size() - pos) break;
    const std::string_view field = body.substr(pos, length);
    pos += length;
    const auto named = [&field](std::string_view name) {
      if (field.size() <= name.size() || field[name.size()] != '=') return false;
      for (std::size_t k = 0; k < name.size(); ++k) {
        char c = field[k];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != name[k]) return false;
      }
      return true;
    };
    if (named("METADATA_BLOCK_PICTURE") || named("COVERART")) continue;
    text += static_cast<std::int64_t>(length);
    if (text > kMaxTagTextBytes) {
      return limitError("more than " + std::to_string(kMaxTagTextBytes) + " bytes of comment text");
    }
  }
  return {};
}

Result<TagLayout> checkFlac(FileReads& file) {
  std::int64_t pos = 0;
  const std::string head = readBytes(file, 0, 10);
  TagLayout layout;
  if (head.compare(0, 3, "ID3") == 0 && head.size() == 10) {
    const Result<std::int64_t> id3 = checkId3v2(file, 0, layout.id3v2Footers);
    if (!id3) return id3.error();
    layout.tagBytes += id3.value();
    const unsigned char* h = bytes(head);
    pos = ((std::int64_t{h[6] & 0x7F} << 21) | (std::int64_t{h[7] & 0x7F} << 14) |
           (std::int64_t{h[8] & 0x7F} << 7) | (h[9] & 0x7F)) +
          ((h[3] == 4 && (h[5] & 0x10) != 0) ? 20 : 10);
  }
  if (readBytes(file, pos, 4) != "fLaC") return layout;
  pos += 4;
  std::int64_t blocks = 0;
  std::int64_t total = 0;
  for (;;) {
    const std::string header = readBytes(file, pos, 4);
    if (header.size() < 4) break;
    const unsigned char* h = bytes(header);
    const int type = h[0] & 0x7F;
    const std::int64_t length = be24(h + 1);
    // TagLib drops a file with a block cut off by its end.
    if (length > file.size() - pos - 4) {
      return damagedError("a FLAC metadata block past the end of the file");
    }
    if (++blocks > kMaxTagItems) {
      return limitError("more than " + std::to_string(kMaxTagItems) + " FLAC metadata blocks");
    }
    if (type != 1) total += length;  // padding is skipped, not kept
    if (total > kMaxTagBytes) {
      return limitError("FLAC metadata of more than " + std::to_string(kMaxTagBytes) + " bytes");
    }
    if (type == 4 && !layout.comment) {
      const std::string_view body = file.keep(pos + 4, length);
      if (Status s = checkComment(body); !s) return s.error();
      layout.comment = parseVorbisComment(body);
    }
    pos += 4 + length;
    if ((h[0] & 0x80) != 0) break;
  }
  layout.tagBytes += total;
  return layout;
}

/** Walks the first packets of an Ogg stream, as TagLib reads them for the headers: up to the
 *  comment packet (Vorbis, Opus) or to the last metadata packet (FLAC in Ogg). Only page headers
 *  and the first byte of each packet are read on the way; the comment packet is read after,
 *  once its size is known to be within the limits. */
Result<TagLayout> checkOgg(FileReads& file, TagFormat format) {
  struct Piece {
    std::int64_t at;
    std::int64_t size;
  };
  std::int64_t pos = 0;
  std::int64_t pages = 0;
  std::int64_t total = 0;
  int index = 0;
  std::vector<Piece> packet;  // where the bytes of the packet being walked are
  std::vector<Piece> comment;
  std::int64_t packetPage = 0;   // where the page with the packet's first bytes starts
  std::int64_t commentFrom = 0;  // the pages that hold the comment packet
  std::int64_t commentTo = 0;
  std::size_t commentSkip = 0;
  bool done = false;
  while (!done) {
    const std::string header = readBytes(file, pos, 27);
    if (header.size() < 27 || header.compare(0, 4, "OggS") != 0) break;
    if (++pages > kMaxTagItems) {
      return limitError("more than " + std::to_string(kMaxTagItems) + " Ogg header pages");
    }
    const int segments = static_cast<unsigned char>(header[26]);
    const std::string table = readBytes(file, pos + 27, segments);
    if (static_cast<int>(table.size()) < segments) {
      return damagedError("an Ogg header page cut off by the end of the file");
    }
    std::int64_t dataAt = pos + 27 + segments;
    std::int64_t pageBytes = 0;
    for (const char lacing : table)
      pageBytes += static_cast<unsigned char>(lacing);
    if (pageBytes > file.size() - dataAt) {
      return damagedError("an Ogg header page cut off by the end of the file");
    }
    for (const char lacing : table) {
      const int n = static_cast<unsigned char>(lacing);
      total += n;
      if (total > kMaxTagBytes) {
        return limitError("Ogg header packets of more than " + std::to_string(kMaxTagBytes) +
                          " bytes");
      }
      if (n > 0) {
        if (packet.empty()) packetPage = pos;
        if (!packet.empty() && packet.back().at + packet.back().size == dataAt) {
          packet.back().size += n;
        } else {
          packet.push_back(Piece{dataAt, n});
        }
      }
      dataAt += n;
      if (n == 255) continue;
      // A packet is complete.
      if (format == TagFormat::kOggFlac) {
        if (index > 0 && !packet.empty()) {
          const std::string first = readBytes(file, packet.front().at, 1);
          const unsigned char type = first.empty() ? 0 : static_cast<unsigned char>(first[0]);
          if ((type & 0x7F) == 4 && comment.empty()) {
            comment = packet;
            commentSkip = 4;
            commentFrom = packetPage;
            commentTo = pos + 27 + segments + pageBytes;
          }
          done = (type & 0x80) != 0;
        }
        if (index + 1 > kMaxTagItems) done = true;
      } else if (index == 1) {
        comment = packet;
        commentSkip = format == TagFormat::kOggVorbis ? 7 : 8;
        commentFrom = packetPage;
        commentTo = pos + 27 + segments + pageBytes;
        done = true;
      }
      if (done) break;
      packet.clear();
      ++index;
    }
    pos = dataAt;
  }
  TagLayout layout;
  layout.tagBytes = total;
  if (!comment.empty()) {
    std::int64_t size = 0;
    for (const Piece& piece : comment)
      size += piece.size;
    // The pages that hold the comment, kept whole: TagLib reads them page by page.
    const std::string_view pages = file.keep(commentFrom, commentTo - commentFrom);
    const auto piece = [&](const Piece& p) {
      return pages.substr(std::min(pages.size(), static_cast<std::size_t>(p.at - commentFrom)),
                          static_cast<std::size_t>(p.size));
    };
    std::string joined;  // a packet over several pages, put together
    std::string_view body = piece(comment.front());
    if (comment.size() > 1) {
      joined.reserve(static_cast<std::size_t>(size));
      for (const Piece& p : comment)
        joined += piece(p);
      body = joined;
    }
    if (body.size() >= commentSkip) {
      const std::string_view fields = body.substr(commentSkip);
      if (Status s = checkComment(fields); !s) return s.error();
      layout.comment = parseVorbisComment(fields);
    }
  }
  return layout;
}

// --- MP4 ---

bool isMp4Container(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kContainers = {
      "moov", "udta", "mdia", "meta", "ilst", "stbl", "minf", "moof", "traf", "trak", "stsd"};
  return std::find(kContainers.begin(), kContainers.end(), name) != kContainers.end();
}

/** The atom tree as TagLib reads it: every atom at the top level, and the children of the
 *  atoms it treats as containers. The bytes of the items of the item lists. */
Result<std::int64_t> checkMp4(FileReads& file) {
  const std::int64_t size = file.size();
  std::int64_t tagBytes = 0;
  std::vector<std::int64_t> ends;  // where each open container ends
  std::vector<bool> itemLists;     // whether each open container is an item list
  std::int64_t textBytes = 0;
  std::int64_t pos = 0;
  int count = 0;
  for (;;) {
    while (!ends.empty() && pos >= ends.back()) {
      ends.pop_back();
      itemLists.pop_back();
    }
    if (ends.empty() && pos + 8 > size) break;
    const std::string header = readBytes(file, pos, 16);
    if (header.size() < 8) break;
    const unsigned char* h = bytes(header);
    // What is left of the file or of the atom around this one; pos is within both. A length is
    // compared with it before it is added to pos: a 64-bit length may be as large as the largest
    // offset, and the sum wrapped to a negative position where the walk ended and the file
    // passed, while TagLib went back to the start and read the same atoms for ever.
    const std::int64_t left = (ends.empty() ? size : std::min(size, ends.back())) - pos;
    std::int64_t length = be32(h);
    std::int64_t headerSize = 8;
    if (length == 0) {
      length = size - pos;  // the last atom, to the end of the file
    } else if (length == 1) {
      if (header.size() < 16) return damagedError("an MP4 atom header cut off by the end");
      const std::uint64_t longLength = be64(h + 8);
      if (longLength < 16) return damagedError("an MP4 atom shorter than its own header");
      if (longLength > static_cast<std::uint64_t>(left)) {
        return damagedError("an MP4 atom past the end of the file or of its parent");
      }
      // TagLib reads no atom whose length a long can't hold (a 32-bit long on Windows).
      if (longLength > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) break;
      length = static_cast<std::int64_t>(longLength);
      headerSize = 16;
    }
    // TagLib stops reading atoms at one shorter than its own header.
    if (length < 8) break;
    if (length > left) return damagedError("an MP4 atom past the end of the file or of its parent");
    if (++count > kMaxTagItems) {
      return limitError("more than " + std::to_string(kMaxTagItems) + " MP4 atoms");
    }
    const std::string_view name = std::string_view(header).substr(4, 4);
    // TagLib reads each item of the item list whole (covers too) and keeps it.
    if (!itemLists.empty() && itemLists.back()) {
      tagBytes += length;
      if (tagBytes > kMaxTagBytes) {
        return limitError("MP4 items of more than " + std::to_string(kMaxTagBytes) + " bytes");
      }
    }
    if (!itemLists.empty() && itemLists.back() && name != "covr") {
      textBytes += length;
      if (textBytes > kMaxTagTextBytes) {
        return limitError("more than " + std::to_string(kMaxTagTextBytes) +
                          " bytes of MP4 items other than covers");
      }
    }
    if (!isMp4Container(name)) {
      pos += length;
      continue;
    }
    if (static_cast<int>(ends.size()) + 1 > kMaxTagNesting) {
      return limitError("MP4 atoms nested more than " + std::to_string(kMaxTagNesting) + " deep");
    }
    if (name == "ilst" && length > kMaxTagBytes) {
      return limitError("an MP4 item list of more than " + std::to_string(kMaxTagBytes) + " bytes");
    }
    std::int64_t children = pos + headerSize;
    if (name == "meta") {
      // A QuickTime "meta" atom holds atoms at once; an ISO one has four bytes of version and
      // flags first. TagLib tells them apart by the name of the atom that would come first.
      const std::string next = readBytes(file, children, 8);
      const std::string_view first =
          next.size() == 8 ? std::string_view(next).substr(4, 4) : std::string_view();
      const bool quickTime = first == "hdlr" || first == "ilst" || first == "mhdr" ||
                             first == "ctry" || first == "lang";
      if (!quickTime) children += 4;
    } else if (name == "stsd") {
      children += 8;
    }
    ends.push_back(pos + length);
    itemLists.push_back(name == "ilst");
    pos = children;
  }
  return tagBytes;
}

// --- RIFF ---

Result<std::int64_t> checkWav(FileReads& file, std::vector<std::int64_t>& footers) {
  std::int64_t pos = 12;
  int count = 0;
  std::int64_t tagBytes = 0;
  while (pos + 8 <= file.size()) {
    const std::string header = readBytes(file, pos, 8);
    if (header.size() < 8) break;
    for (const char c : header.substr(0, 4)) {
      if (c < 32 || c > 126) return tagBytes;  // TagLib stops at a chunk without a valid name
    }
    const std::int64_t length = le32(bytes(header) + 4);
    // TagLib ends the chunk list at a chunk longer than what is left of the file.
    if (length > file.size() - pos - 8) break;
    if (++count > kMaxTagItems) {
      return limitError("more than " + std::to_string(kMaxTagItems) + " RIFF chunks");
    }
    const std::string_view name = std::string_view(header).substr(0, 4);
    if (name == "ID3 " || name == "id3 ") {
      const Result<std::int64_t> id3 = checkId3v2(file, pos + 8, footers);
      if (!id3) return id3.error();
      tagBytes += id3.value();
    } else if (name == "LIST") {
      tagBytes += length;
      if (length > kMaxTagTextBytes) {
        return limitError("a RIFF list of more than " + std::to_string(kMaxTagTextBytes) +
                          " bytes");
      }
    }
    if (tagBytes > kMaxTagBytes) {
      return limitError("RIFF tag chunks of more than " + std::to_string(kMaxTagBytes) + " bytes");
    }
    pos += 8 + length + (length & 1);
  }
  return tagBytes;
}

/** The comment fields the tag reader takes from the comment itself. */
constexpr std::array<std::string_view, 6> kTextFields = {"TITLE", "ARTIST",      "ALBUM",
                                                         "GENRE", "ALBUMARTIST", "ALBUM ARTIST"};

}  // namespace

TagBytesShare::TagBytesShare(std::int64_t bytes) : bytes_(bytes) {
  TagByteBudget::instance().acquire(bytes_);
}

std::optional<TagBytesShare> TagBytesShare::tryTake(std::int64_t bytes) {
  if (!TagByteBudget::instance().tryAcquire(bytes)) return std::nullopt;
  return TagBytesShare(bytes, Taken{});
}

TagBytesShare::~TagBytesShare() {
  if (bytes_ != 0) TagByteBudget::instance().release(bytes_);
}

std::optional<CommentFields> parseVorbisComment(std::string_view body) {
  const unsigned char* b = bytes(body);
  if (body.size() < 4) return std::nullopt;
  std::size_t pos = 4 + std::size_t{le32(b)};
  if (pos + 4 > body.size() || pos < 4) return std::nullopt;
  const std::uint32_t count = le32(b + pos);
  if (count > static_cast<std::uint32_t>(kMaxTagItems)) return std::nullopt;
  pos += 4;
  CommentFields fields;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pos + 4 > body.size()) break;
    const std::size_t length = le32(b + pos);
    pos += 4;
    if (length > body.size() - pos) break;
    const std::string_view field = body.substr(pos, length);
    pos += length;
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(field.substr(0, eq));
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (std::find(kTextFields.begin(), kTextFields.end(), name) == kTextFields.end()) continue;
    fields.emplace_back(std::move(name), std::string(field.substr(eq + 1)));
  }
  return fields;
}

Result<TagLayout> inspectTagLayout(const AudioFile& file, TagFormat format) {
  FileReads reads(file);
  return inspectTagLayout(reads, format);
}

Result<TagLayout> inspectTagLayout(FileReads& file, TagFormat format) {
  TagLayout layout;
  const auto bytesOnly = [&layout](Result<std::int64_t> bytes) -> Result<TagLayout> {
    if (!bytes) return bytes.error();
    layout.tagBytes = bytes.value();
    return std::move(layout);
  };
  switch (format) {
    case TagFormat::kMpeg:
      return bytesOnly(checkMpeg(file, layout.id3v2Footers));
    case TagFormat::kFlac:
      return checkFlac(file);
    case TagFormat::kOggVorbis:
    case TagFormat::kOggOpus:
    case TagFormat::kOggFlac:
      return checkOgg(file, format);
    case TagFormat::kMp4:
      return bytesOnly(checkMp4(file));
    case TagFormat::kWav:
      return bytesOnly(checkWav(file, layout.id3v2Footers));
    case TagFormat::kUnknown:
      break;
  }
  return TagLayout{};
}

}  // namespace lumaro
