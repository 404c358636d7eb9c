// Song durations measured from the audio data itself, reading as little as possible: the first
// MP3 frame header (with its Xing/Info or VBRI header for variable bit rates) or the FLAC
// STREAMINFO block. Every other format has no duration (0).
//
// Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string_view>

#include "library/audio_file.hpp"

namespace lumaro {

class FileReads;

/** How much of an MP3 file the probe looks at after the ID3v2 tag. */
inline constexpr std::size_t kMp3ProbeBytes = 20480;

/** Duration in milliseconds of the open `file` (read by absolute position only), by its
 *  lower-cased extension `ext` and its `size` in bytes; 0 when it can't be measured. At most
 *  10 + 20480 bytes of an MP3 and 42 bytes of a FLAC file are read. */
std::int64_t fileDuration(const AudioFile& file, std::string_view ext, std::int64_t size);
/** The same, reading through `reads`, which may hold those bytes already. */
std::int64_t fileDuration(FileReads& reads, std::string_view ext, std::int64_t size);

/** Duration of MP3 audio from `block`, which starts where the audio data is expected, given
 *  `audioBytes` from that point to the end of the file; 0 when no frame header is found. */
std::int64_t mp3Duration(std::string_view block, std::int64_t audioBytes);

/** Duration from the first 42 bytes of a FLAC file; 0 unless they hold a STREAMINFO block
 *  with a sample rate and a sample count. */
std::int64_t flacDuration(std::string_view head);

}  // namespace lumaro
