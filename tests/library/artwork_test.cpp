#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "library/audio_file.hpp"
#include "library/library.hpp"
#include "library/library_impl.hpp"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(NormName, Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {"The Lanterns", "lanterns"},
      {"lanterns", "lanterns"},
      {"Up/Down", "updown"},
      {"the the", "the"},
      {"the", "the"},
      {"Åsa-Ö 2", "åsaö2"},
      {"!!!", ""},
      {"  THE  Who ", "who"},
      {"Sigur Rós", "sigurrós"},
      {"Ελληνικά ٣", "ελληνικά٣"},
      {"Beyoncé\u0301", "beyoncé"},
      {"AC⚡DC", "acdc"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(normName(in), out) << in;
}

class ArtworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string embedded = test::id3v2Tag(3, {{"TIT2", "x"}}, test::smallJpeg());
    const std::string plain = test::mp3Frame();
    write("Embedded/song.mp3", embedded + plain);
    write("Embedded/cover.jpg", "folder picture");
    write("Plain/song.mp3", plain);
    write("Plain/Cover.PNG", "png picture");
    write("Huge/song.mp3", plain);
    fs::create_directories(music / "Huge");
    {
      std::ofstream big(music / "Huge" / "cover.jpg");
      big.seekp(12 * 1024 * 1024);
      big.put('x');
    }
    write("Nothing/song.mp3", plain);
    // The Lanterns: songs in an album folder, a picture named folder.jpg in the artist folder.
    write("Lanterns/First Light/01 Dawn.mp3",
          test::id3v2Tag(3, {{"TIT2", "Dawn"}, {"TPE1", "The Lanterns"}}) + plain);
    write("Lanterns/Folder.jpg", "lanterns picture");
    write("loose.mp3", test::id3v2Tag(3, {{"TIT2", "L"}, {"TPE1", "Loose Artist"}}) + plain);
    // An artist found through the album artist only, with an artist.jpg in the album folder.
    write("Various/Mix/song.mp3",
          test::id3v2Tag(3, {{"TIT2", "S"}, {"TPE1", "Someone"}, {"TPE2", "Compilers"}}) + plain);
    write("Various/Mix/artist.jpg", "compilers picture");
    library.Scan(music.string());
    ASSERT_TRUE(library.waitIdle(60s));
  }

  void write(const std::string& rel, const std::string& bytes) {
    test::writeFile(music / rel, bytes);
  }

  test::TempDir temp;
  fs::path music = temp.path() / "Music";
  Library library{temp.path() / "library.json"};
};

TEST_F(ArtworkTest, Covers) {
  const std::pair<const char*, std::string> cases[] = {
      {"Embedded/song.mp3", test::smallJpeg()},  // the tags win over the folder
      {"Plain/song.mp3", "png picture"},
      {"Huge/song.mp3", "no cover"},
      {"Nothing/song.mp3", "no cover"},
  };
  for (const auto& [rel, expected] : cases) {
    const Result<std::string> art = library.Artwork(trackID(rel));
    EXPECT_EQ(art.ok() ? art.value() : art.error().message, expected) << rel;
  }
  EXPECT_EQ(library.Artwork("nope").error().message,
            "song not found (the library may have changed)");
}

TEST_F(ArtworkTest, ArtistImages) {
  const std::pair<const char*, std::string> cases[] = {
      {"The Lanterns", "lanterns picture"},
      {"LANTERNS", "lanterns picture"},
      {"Compilers", "compilers picture"},
      {"Loose Artist", "no artist image"},  // songs directly in the music folder
      {"Unknown", "no artist image"},
      {"!!!", "no artist"},
      {"", "no artist"},
  };
  for (const auto& [name, expected] : cases) {
    const Result<std::string> image = library.ArtistImage(name);
    EXPECT_EQ(image.ok() ? image.value() : image.error().message, expected) << name;
  }
}

// Pictures that are not regular files inside the music folder are never read: a link to the
// settings file would hand its private key to any paired phone, a link to /dev/zero has no
// size and no end, and a FIFO blocks whoever opens it.
TEST(ArtworkConfinement, PicturesOutsideTheFolderOrNotRegularFilesAreNeverRead) {
#ifdef _WIN32
  GTEST_SKIP() << "its cases are links and a FIFO: std::filesystem of mingw-w64 makes no links, "
                  "and Windows has no FIFOs in folders";
#else
  test::TempDir temp;
  const fs::path music = temp.path() / "Music";
  const std::string plain = test::mp3Frame();
  test::writeFile(temp.path() / "secret.json", "private key");
  const struct {
    std::string folder;
    std::string artist;
    std::function<void(const fs::path& picture)> make;
  } cases[] = {
      {"LinkOut", "Link Out",
       [&](const fs::path& p) { fs::create_symlink(temp.path() / "secret.json", p); }},
      {"LinkZero", "Link Zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"Fifo", "Fifo Band", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    test::writeFile(music / c.folder / "song.mp3",
                    test::id3v2Tag(3, {{"TIT2", "x"}, {"TPE1", c.artist}}) + plain);
    c.make(music / c.folder / "cover.jpg");
    c.make(music / c.folder / "artist.jpg");
  }
  // A link that stays inside the folder is a picture like any other.
  test::writeFile(music / "Shared" / "real.jpg", "shared picture");
  test::writeFile(music / "Inside" / "song.mp3", test::id3v2Tag(3, {{"TIT2", "y"}}) + plain);
  fs::create_symlink(music / "Shared" / "real.jpg", music / "Inside" / "cover.jpg");

  Library library{temp.path() / "library.json"};
  library.Scan(music.string());
  ASSERT_TRUE(library.waitIdle(60s));
  for (const auto& c : cases) {
    const Result<std::string> art = library.Artwork(trackID(c.folder + "/song.mp3"));
    EXPECT_EQ(art.ok() ? art.value() : art.error().message, "no cover") << c.folder;
    const Result<std::string> image = library.ArtistImage(c.artist);
    EXPECT_EQ(image.ok() ? image.value() : image.error().message, "no artist image") << c.folder;
  }
  const Result<std::string> inside = library.Artwork(trackID("Inside/song.mp3"));
  EXPECT_EQ(inside.ok() ? inside.value() : inside.error().message, "shared picture");
#endif
}

// The check that a picture lies inside the music folder and the open are two steps; a link put
// in the picture's place (or its folder's) between them must not be followed. The open observer
// runs between the two, where a racing program would have to hit.
TEST(ArtworkConfinement, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  test::TempDir temp;
  const fs::path music = temp.path() / "Music";
  const std::string plain = test::mp3Frame();
  test::writeFile(temp.path() / "private" / "cover.jpg", "private key");
  test::writeFile(temp.path() / "private" / "artist.jpg", "private key");
  std::error_code ec;
  fs::create_symlink(temp.path() / "private" / "cover.jpg", temp.path() / "probe", ec);
  if (ec) GTEST_SKIP() << "this system refuses to create a symbolic link: " << ec.message();

  const auto swapFile = [&](const fs::path& at, const std::string& name) {
    fs::remove(at);
    fs::create_symlink(temp.path() / "private" / name, at);
  };
  const auto swapFolder = [&](const fs::path& folder) {
    fs::rename(folder, folder.string() + ".old");
    fs::create_directory_symlink(temp.path() / "private", folder);
  };
  struct Case {
    std::string folder;
    std::string picture;  // the file whose open is raced
    bool artist;          // asked for as the artist's picture, else as the song's cover
    std::function<void(const fs::path& picture)> swap;
  };
  const Case cases[] = {
      {"CoverFile", "cover.jpg", false, [&](const fs::path& p) { swapFile(p, "cover.jpg"); }},
      {"CoverFolder", "cover.jpg", false, [&](const fs::path& p) { swapFolder(p.parent_path()); }},
      {"ArtistFile", "artist.jpg", true, [&](const fs::path& p) { swapFile(p, "artist.jpg"); }},
      {"ArtistFolder", "artist.jpg", true, [&](const fs::path& p) { swapFolder(p.parent_path()); }},
  };
  for (const Case& c : cases) {
    test::writeFile(music / c.folder / "song.mp3",
                    test::id3v2Tag(3, {{"TIT2", "x"}, {"TPE1", c.folder}}) + plain);
    test::writeFile(music / c.folder / c.picture, "real picture");
  }
  Library library{temp.path() / "library.json"};
  library.Scan(music.string());
  ASSERT_TRUE(library.waitIdle(60s));

  struct ObserverReset {
    ~ObserverReset() { setAudioFileOpenObserver(nullptr); }
  } reset;
  for (const Case& c : cases) {
    const Result<std::string> resolved = resolveInside(music.string(), (music / c.folder).string());
    ASSERT_TRUE(resolved.ok()) << c.folder;
    const std::string target = (fs::path(resolved.value()) / c.picture).string();
    int swaps = 0;
    setAudioFileOpenObserver([&](const std::string& opened) {
      if (opened == target && swaps++ == 0) c.swap(music / c.folder / c.picture);
    });
    const Result<std::string> got =
        c.artist ? library.ArtistImage(c.folder) : library.Artwork(trackID(c.folder + "/song.mp3"));
    setAudioFileOpenObserver(nullptr);
    EXPECT_EQ(swaps, 1) << c.folder;
    // Neither the private file nor anything else: the picture checked is gone.
    EXPECT_FALSE(got.ok()) << c.folder << ": " << got.value();
  }
}

}  // namespace
}  // namespace lumaro
