/*
 * Works out a song's playing time in milliseconds from header fields, without decoding audio.
 * fileDuration chooses the format by extension, reads the bytes needed and hands them to
 * mp3Duration or flacDuration, which work on memory alone. A result of 0 stands for an unknown
 * time, be it an unsupported extension, a missing header or a count of zero.
 */
#include "library/duration.hpp"

#include <array>

#include "library/file_reads.hpp"

namespace lumaro {

namespace {

std::uint32_t bigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

constexpr std::array<std::int64_t, 3> kRatesMpeg1 = {44100, 48000, 32000};
constexpr std::array<std::int64_t, 3> kRatesMpeg2 = {22050, 24000, 16000};
constexpr std::array<std::int64_t, 3> kRatesMpeg25 = {11025, 12000, 8000};
// Index 0 (free format) and 15 (invalid) never reach the tables.
constexpr std::array<std::int64_t, 15> kKbpsMpeg1 = {0,   32,  40,  48,  56,  64,  80, 96,
                                                     112, 128, 160, 192, 224, 256, 320};
constexpr std::array<std::int64_t, 15> kKbpsMpeg2 = {0,  8,  16, 24,  32,  40,  48, 56,
                                                     64, 80, 96, 112, 128, 144, 160};

}  // namespace

// `block` starts where the audio should start, and `audioBytes` counts from there to the end of
// the file, usually far beyond the block.
std::int64_t mp3Duration(std::string_view block, std::int64_t audioBytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(block.data());
  const std::size_t len = block.size();
  // Adding to i instead of subtracting from len keeps a block shorter than 4 bytes from wrapping
  // the unsigned bound.
  for (std::size_t i = 0; i + 4 < len; ++i) {
    if (b[i] != 0xFF || (b[i + 1] & 0xE0) != 0xE0) continue;
    const int version = (b[i + 1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved
    const int layer = (b[i + 1] >> 1) & 3;    // 1 is Layer III
    const int bitrateIndex = b[i + 2] >> 4;
    const int rateIndex = (b[i + 2] >> 2) & 3;
    // Sync bits also occur by chance in other data, so impossible fields move the search on by one
    // byte. This also keeps the table indexes in range: rates have 3 entries, bit rates 15.
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) {
      continue;
    }

    // The first position that passes decides the result; no second frame is examined.
    const bool mpeg1 = version == 3;
    const std::int64_t sampleRate = mpeg1          ? kRatesMpeg1[rateIndex]
                                    : version == 2 ? kRatesMpeg2[rateIndex]
                                                   : kRatesMpeg25[rateIndex];
    const std::int64_t kbps = mpeg1 ? kKbpsMpeg1[bitrateIndex] : kKbpsMpeg2[bitrateIndex];
    const std::int64_t samplesPerFrame = mpeg1 ? 1152 : 576;
    const bool mono = (b[i + 3] >> 6) == 3;
    const std::size_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);

    // The Xing or Info header follows the 4-byte frame header and the side information, so for
    // MPEG-1 stereo it lies at i + 36. Bit 0 of its flags tells whether a frame count is present;
    // without one, the later methods are tried.
    const std::size_t x = i + 4 + sideInfo;
    if (len >= x + 12 && (block.compare(x, 4, "Xing") == 0 || block.compare(x, 4, "Info") == 0) &&
        (bigEndian32(b + x + 4) & 1) != 0) {
      const std::int64_t frames = bigEndian32(b + x + 8);
      // Multiplied before dividing to keep the precision: 1000 frames of 1152 samples at 44100 Hz
      // give 26122 ms. A 32-bit frame count can't overflow the 64-bit product.
      return samplesPerFrame * frames * 1000 / sampleRate;
    }
    // VBRI sits at a fixed 36 bytes from the frame start whatever the channel mode, with its frame
    // count 14 bytes further on, hence i + 50 to i + 54.
    if (len >= i + 54 && block.compare(i + 36, 4, "VBRI") == 0) {
      const std::int64_t frames = bigEndian32(b + i + 50);
      return samplesPerFrame * frames * 1000 / sampleRate;
    }
    // Constant bit rate: every byte from the first frame on counts as audio (trailing tags
    // too). Bits divided by kbit/s gives milliseconds.
    const auto offset = static_cast<std::int64_t>(i);
    // For example, 1,600,000 bytes at 128 kbit/s give 100,000 ms.
    if (audioBytes > offset) return (audioBytes - offset) * 8 / kbps;
    return 0;
  }
  return 0;
}

std::int64_t flacDuration(std::string_view head) {
  if (head.size() < 42 || head.compare(0, 4, "fLaC") != 0) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  if ((b[4] & 0x7F) != 0) return 0;  // the first metadata block must be STREAMINFO
  // The rate is 20 bits wide and ends in the upper half of byte 20: 0A C4 4x reads as 0xAC44,
  // 44100 Hz.
  const std::int64_t sampleRate =
      (std::int64_t{b[18]} << 12) | (std::int64_t{b[19]} << 4) | (std::int64_t{b[20]} >> 4);
  // The sample count has 36 bits, the top four in the lower half of byte 21. Zero means unknown in
  // FLAC.
  const std::int64_t samples = (std::int64_t{b[21] & 0x0F} << 32) | bigEndian32(b + 22);
  if (sampleRate <= 0 || samples <= 0) return 0;
  return samples * 1000 / sampleRate;
}

std::int64_t fileDuration(const AudioFile& file, std::string_view ext, std::int64_t size) {
  FileReads reads(file);
  return fileDuration(reads, ext, size);
}

// `ext` must be lower case and include the dot, as it is compared exactly.
std::int64_t fileDuration(FileReads& file, std::string_view ext, std::int64_t size) {
  if (ext == ".mp3") {
    unsigned char header[10];
    std::int64_t start = 0;
    if (file.readAt(header, sizeof header, 0) == sizeof header && header[0] == 'I' &&
        header[1] == 'D' && header[2] == '3') {
      // ID3v2 sizes hold 7 bits per byte: 00 00 02 01 is 2 * 128 + 1 = 257. The size leaves out
      // the 10-byte header and the optional v2.4 footer, so audio starts at 267, or 277 with a
      // footer.
      const std::int64_t tagSize = (std::int64_t{header[6] & 0x7F} << 21) |
                                   (std::int64_t{header[7] & 0x7F} << 14) |
                                   (std::int64_t{header[8] & 0x7F} << 7) | (header[9] & 0x7F);
      const bool footer = header[3] == 4 && (header[5] & 0x10) != 0;
      start = tagSize + (footer ? 20 : 10);
    }
    char block[kMp3ProbeBytes];
    const std::size_t n = file.readAt(block, sizeof block, start);
    return mp3Duration(std::string_view(block, n), size - start);
  }
  if (ext == ".flac") {
    char head[42];
    const std::size_t n = file.readAt(head, sizeof head, 0);
    return flacDuration(std::string_view(head, n));
  }
  return 0;
}

}  // namespace lumaro
