// Test fixtures for the library: temporary music folders, small hand-made audio files (ID3v2
// tags, MPEG frames, FLAC headers) and real files made with the encoders and tag tools.
#pragma once

#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace lumaro::test {

namespace fs = std::filesystem;

using testing::eventually;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

/** Sets the modification time of `path` to `unixSeconds`. */
void setModTime(const fs::path& path, std::int64_t unixSeconds);

/** Runs a shell command of the Linux host (paths in it as testing::hostPath gives them); fails
 *  the current test when it doesn't end with status 0. */
bool run(const std::string& command);
/** Runs `work` on a thread of its own and waits at most `limit` for it. A reader caught in a
 *  loop can't be stopped, and left running it takes the machine's memory; so when the limit
 *  passes, the test fails and its program ends at once, naming `what` did not finish. */
void finishesWithin(std::chrono::milliseconds limit, const std::string& what,
                    const std::function<void()>& work);

/** `text` in single quotes for the shell. */
std::string shellQuote(const std::string& text);

/** One MPEG-1 Layer III frame header (128 kbit/s, 44100 Hz, joint stereo) followed by zeros to
 *  the frame's length of 417 bytes. */
std::string mp3Frame();

/** A text frame: its identifier ("TIT2", or "TT2" in version 2.2) and text (Latin-1 in 2.2
 *  and 2.3, UTF-8 in 2.4). */
struct Id3Frame {
  std::string id;
  std::string text;
};
/** An ID3v2 tag of major `version` (2, 3 or 4) holding text frames, an optional picture
 *  (APIC, or PIC in 2.2) of type `pictureType` and, in 2.4, an optional footer. */
std::string id3v2Tag(int version, const std::vector<Id3Frame>& frames,
                     const std::string& picture = {}, int pictureType = 3, bool footer = false);
/** Like id3v2Tag, with several pictures: (picture type, bytes) in this order. */
std::string id3v2TagWithPictures(int version, const std::vector<Id3Frame>& frames,
                                 const std::vector<std::pair<int, std::string>>& pictures);
/** A 128-byte ID3v1.1 tag. */
std::string id3v1Tag(const std::string& title, const std::string& artist, const std::string& album,
                     const std::string& year, int track);

/** A 24-byte MP4 file: an 8-byte "ftyp" atom, then a "free" atom of 64-bit length 2^63-1, whose
 *  end (position plus length) is past the largest file offset. */
std::string wrappingAtomFile();

/** A FLAC picture block body (as in METADATA_BLOCK_PICTURE before base64). */
std::string flacPictureBlock(int type, const std::string& mime, const std::string& data);
std::string base64(const std::string& bytes);

/** A small JPEG made by ffmpeg (cached per process). */
const std::string& smallJpeg();
/** A different small picture, for files that hold two. */
const std::string& otherJpeg();
/** A one-second sine tone as 16-bit WAV (cached per process). */
const fs::path& toneWav();

}  // namespace lumaro::test
