// A paired phone's data-channel messages on arbitrary bytes: each input is one text message,
// parsed and, when it is a request, answered through a channel over a fake data channel and a
// small fake library. A crash, a sanitizer report, a hang or unbounded memory is a find.
//
// The library is what a server serves: a song list of a few songs, pictures, and real song
// files in a music folder made when the fuzzer starts (a song of a little more than one frame,
// an empty one, and a link to the song that the server must refuse to open), so that "read"
// goes through the file reader, its ranges and its frames rather than stopping at the open.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peers/channel.hpp"
#include "peers/frame.hpp"
#include "tests/fuzz/sample_tracks.hpp"
#include "tests/peers/fakes.hpp"

namespace {

namespace fs = std::filesystem;

/** An MPEG-1 Layer III file: an ID3v2.3 tag with a title, then silent 128 kbit/s frames, a
 *  little more than one data-channel frame in all. */
std::string songBytes() {
  std::string song("ID3\x03\x00\x00\x00\x00\x00\x14", 10);
  song += std::string("TIT2\x00\x00\x00\x0a\x00\x00", 10);
  song += std::string(
      "\x00"
      "Fuzz song",
      10);
  while (song.size() <= lumaro::kFramePayloadSize) {
    song += std::string("\xff\xfb\x90\x64", 4);
    song += std::string(417 - 4, '\0');
  }
  return song;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) std::abort();
}

/** The music folder, made once per process and removed when it ends. */
struct MusicFolder {
  MusicFolder()
      : root(fs::temp_directory_path() / ("lumaro-request-fuzz-" + std::to_string(::getpid()))) {
    fs::remove_all(root);
    fs::create_directories(root / "Band");
    writeFile(root / "Band" / "song.mp3", songBytes());
    writeFile(root / "Band" / "empty.mp3", std::string());
    fs::create_symlink(root / "Band" / "song.mp3", root / "link.mp3");
  }
  ~MusicFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  const fs::path root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumaro;
  static const MusicFolder music;
  static const auto source = [] {
    auto s = std::make_shared<testing::FakeSource>();
    s->covers["t1"] = std::string(40'000, 'c');
    s->artists["Nina"] = "nina.jpg";
    s->songs["song"] = (music.root / "Band" / "song.mp3").string();
    s->songs["empty"] = (music.root / "Band" / "empty.mp3").string();
    s->songs["link"] = (music.root / "link.mp3").string();
    s->songs["gone"] = (music.root / "gone.mp3").string();
    s->songs["folder"] = (music.root / "Band").string();
    const auto records = std::make_shared<const std::vector<TrackInfo>>(fuzz::sampleTracks());
    s->librarySnapshot.tracks = TrackList(records);
    s->librarySnapshot.version = s->librarySnapshot.tracks->version();
    s->libraryStats.Files = static_cast<std::int64_t>(records->size());
    s->libraryStats.Version = s->librarySnapshot.version;
    return s;
  }();
  auto dc = std::make_shared<testing::FakeDataChannel>();
  auto channel = Channel::open(source, "Fuzz", dc);
  channel->onMessage(false, std::string_view(reinterpret_cast<const char*>(data), size));
  // Every request the message started ends before the next input.
  (void)testing::eventually([&] { return channel->runningRequests() == 0; });
  dc->releaseCallbacks();
  return 0;
}
