// A song read opens the very file whose path was checked: a local account that can write into
// the music folder must not turn a paired phone's read into a read of another file by putting a
// link in the song's place (or in its folder's) between the check and the open.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/platform/folders.hpp"
#include "library/audio_file.hpp"
#include "tests/peers/fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro {
namespace {

using testing::ChannelFixture;
using testing::eventually;
using testing::Frame;
namespace fs = std::filesystem;

/** Clears the open observer however the test ends. */
struct ObserverReset {
  ~ObserverReset() { setAudioFileOpenObserver(nullptr); }
};

TEST(SongRead, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  testing::TempDir temp;
  // The source answers resolved paths, as the library's lookup does.
  const Result<std::string> base = platform::resolveSymlinks(temp.str());
  ASSERT_TRUE(base.ok()) << base.error().message;
  const fs::path root = fs::path(base.value());
  const std::string song(20000, 's');
  const std::string secret = "PRIVATE KEY " + std::string(100, 'k');
  testing::writeFile(root / "private" / "Album" / "song.mp3", secret);
  testing::writeFile(root / "private" / "key", secret);

  std::error_code ec;
  fs::create_symlink(root / "private" / "key", root / "probe", ec);
  if (ec) GTEST_SKIP() << "this system refuses to create a symbolic link: " << ec.message();

  struct Case {
    std::string name;
    std::string rel;  // the song, under Music/
    std::function<void()> swap;
  };
  const Case cases[] = {
      {"the file", "Album1/song.mp3",
       [&] {
         fs::remove(root / "Music" / "Album1" / "song.mp3");
         fs::create_symlink(root / "private" / "key", root / "Music" / "Album1" / "song.mp3");
       }},
      {"its folder", "Album2/song.mp3",
       [&] {
         fs::rename(root / "Music" / "Album2", root / "Music" / "Album2.old");
         fs::create_directory_symlink(root / "private" / "Album", root / "Music" / "Album2");
       }},
      {"a folder further up", "Artist/Album/song.mp3",
       [&] {
         fs::rename(root / "Music" / "Artist", root / "Music" / "Artist.old");
         fs::create_directory_symlink(root / "private", root / "Music" / "Artist");
       }},
  };
  ObserverReset reset;
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    ChannelFixture f;
    const fs::path path = root / "Music" / c.rel;
    testing::writeFile(path, song);
    f.source->songs["t"] = path.string();
    // The open observer runs after the source's check and before the open: the moment a
    // racing program would have to hit.
    int swaps = 0;
    setAudioFileOpenObserver([&](const std::string& opened) {
      if (opened == path.string() && swaps++ == 0) c.swap();
    });
    f.dc->deliver("{\"id\":" + std::to_string(id) + R"(,"op":"read","track":"t"})");
    ASSERT_TRUE(eventually([&] { return f.dc->answered(id); })) << c.name;
    EXPECT_TRUE(f.idle());
    setAudioFileOpenObserver(nullptr);
    EXPECT_EQ(swaps, 1) << c.name;
    for (const Frame& frame : f.dc->framesFor(id))
      EXPECT_EQ(frame.payload.find("PRIVATE KEY"), std::string::npos) << c.name;
    EXPECT_EQ(f.dc->framesFor(id), (std::vector<Frame>{{id, 3, "couldn't open the song file"}}))
        << c.name;
    ++id;
  }

  // Nothing swapped: the song itself is read.
  ChannelFixture f;
  f.source->songs["t"] = (root / "Music" / "Album1.plain" / "song.mp3").string();
  testing::writeFile(root / "Music" / "Album1.plain" / "song.mp3", song);
  f.dc->deliver(R"({"id":9,"op":"read","track":"t"})");
  ASSERT_TRUE(eventually([&] { return f.dc->answered(9); }));
  std::string bytes;
  for (const Frame& frame : f.dc->framesFor(9))
    bytes += frame.payload;
  EXPECT_EQ(bytes, song);
}

}  // namespace
}  // namespace lumaro
