/*
 * Builds a tree of small songs once and reuses it on later calls. ffmpeg encodes a few base files,
 * whose bytes are held in memory and written out once per song, and TagLib then tags the copies
 * other than WAV. A marker file written last records success, so a call that ended early is
 * followed by a full rebuild. That rebuild deletes everything under root, which must therefore be
 * a folder kept for this tree.
 */
#include "bench_tree.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <taglib/fileref.h>
#include <taglib/tag.h>

namespace lumaro::bench {

namespace fs = std::filesystem;

namespace {

bool run(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Base {
  std::string ext;
  std::string bytes;
};

}  // namespace

bool ensureTree(const fs::path& root, int files) {
  // The count is part of the name, so a tree made for another number of songs is rebuilt.
  const fs::path marker = root / (".complete-" + std::to_string(files));
  if (fs::exists(marker)) return true;
  std::error_code ec;
  fs::remove_all(root, ec);
  const fs::path base = root / ".base";
  fs::create_directories(base);
  const std::string b = base.string() + "/";
  const std::string tone = "-f lavfi -i sine=frequency=440:duration=1 ";
  const std::string cover = b + "cover.jpg";
  const std::string pic = " -i " + cover + " -map 0 -map 1 -c:v copy -disposition:v attached_pic ";
  // The cover is made first because the commands using pic read it. The chain stops at the first
  // failure, before the marker is written.
  if (!run("ffmpeg -v error -y -f lavfi -i color=c=red:s=64x64 -frames:v 1 " + cover) ||
      !run("ffmpeg -v error -y " + tone + "-ac 1 -ar 22050 -c:a libmp3lame -b:a 32k " + b +
           "plain.mp3") ||
      !run("ffmpeg -v error -y " + tone + pic + "-ac 1 -ar 22050 -c:a libmp3lame -b:a 32k " + b +
           "cover.mp3") ||
      !run("ffmpeg -v error -y " + tone + "-ac 1 -ar 8000 -c:a flac " + b + "plain.flac") ||
      !run("ffmpeg -v error -y " + tone + pic + "-ac 1 -ar 8000 -c:a flac " + b + "cover.flac") ||
      !run("ffmpeg -v error -y " + tone + "-ac 1 -ar 22050 -c:a libvorbis " + b + "plain.ogg") ||
      !run("ffmpeg -v error -y " + tone + "-ac 1 -c:a libopus -b:a 16k " + b + "plain.opus") ||
      !run("ffmpeg -v error -y " + tone + "-ac 1 -ar 22050 -c:a aac -b:a 24k " + b + "plain.m4a") ||
      !run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.2 -ac 1 -ar 8000 " + b +
           "plain.wav")) {
    return false;
  }
  // Repeated entries set the mix: of these ten, three are MP3, two FLAC, two Ogg, and one each
  // Opus, M4A and WAV.
  const std::vector<Base> plain = {
      {".mp3", readAll(b + "plain.mp3")},   {".mp3", readAll(b + "plain.mp3")},
      {".flac", readAll(b + "plain.flac")}, {".ogg", readAll(b + "plain.ogg")},
      {".mp3", readAll(b + "plain.mp3")},   {".opus", readAll(b + "plain.opus")},
      {".m4a", readAll(b + "plain.m4a")},   {".flac", readAll(b + "plain.flac")},
      {".ogg", readAll(b + "plain.ogg")},   {".wav", readAll(b + "plain.wav")}};
  const Base coverMp3{".mp3", readAll(b + "cover.mp3")};
  const Base coverFlac{".flac", readAll(b + "cover.flac")};
  const std::string coverBytes = readAll(cover);

  // 10 songs per album, 5 albums per artist.
  for (int i = 0; i < files; ++i) {
    const int album = i / 10;
    const int artist = album / 5;
    const fs::path dir =
        root / ("Artist " + std::to_string(artist)) / ("Album " + std::to_string(album));
    if (i % 10 == 0) {
      fs::create_directories(dir);
      if (album % 3 == 0) std::ofstream(dir / "cover.jpg", std::ios::binary) << coverBytes;
    }
    // Multiples of 7 win over those of 11: song 77 takes the MP3 with a cover, 22 the FLAC with
    // one, and 23 plain[3], an Ogg.
    const Base& source = i % 7 == 0 ? coverMp3 : i % 11 == 0 ? coverFlac : plain[i % plain.size()];
    const int track = i % 10 + 1;
    // Song 57 becomes Artist 1/Album 5/08 Song 57.flac.
    const fs::path path = dir / ((track < 10 ? "0" : "") + std::to_string(track) + " Song " +
                                 std::to_string(i) + source.ext);
    {
      // The block closes the stream, so the bytes are written out before TagLib opens the file.
      std::ofstream out(path, std::ios::binary);
      out.write(source.bytes.data(), static_cast<std::streamsize>(source.bytes.size()));
    }
    // Passing false skips the audio properties, which tagging doesn't need.
    TagLib::FileRef ref(path.c_str(), false);
    if (!ref.isNull() && ref.tag() != nullptr && source.ext != ".wav") {
      ref.tag()->setTitle(TagLib::String("Song " + std::to_string(i), TagLib::String::UTF8));
      ref.tag()->setArtist(
          TagLib::String("Artist " + std::to_string(artist), TagLib::String::UTF8));
      ref.tag()->setAlbum(TagLib::String("Album " + std::to_string(album), TagLib::String::UTF8));
      ref.tag()->setTrack(static_cast<unsigned>(track));
      ref.tag()->setYear(2000 + static_cast<unsigned>(artist % 20));
      ref.save();
    }
  }
  fs::remove_all(base, ec);
  // Must stay the last step: written earlier, it would pass off an interrupted tree as complete.
  std::ofstream(marker) << files;
  return true;
}

}  // namespace lumaro::bench
