// The platform layer's files and folders, through its own calls, on every system: the walk of a
// tree with names outside ASCII and paths beyond 260 characters, links inside the tree, reads
// by position of files that other programs rename or delete meanwhile, and the atomic save.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/platform/desktop.hpp"
#include "base/platform/files.hpp"
#include "base/platform/folders.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro {

namespace platform {
/** The kind's name in the tests' failure messages. */
void PrintTo(ListedKind kind, std::ostream* out) {
  constexpr const char* kNames[] = {"Folder", "Link", "Device", "File"};
  *out << kNames[static_cast<int>(kind)];
}
}  // namespace platform

namespace {

namespace fs = std::filesystem;
using testing::TempDir;

/** A UTF-8 path, whatever the system's code page. */
fs::path utf8Path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

/** Writes through the platform layer, which (unlike std::filesystem on Windows) has no limit on
 *  the length of a path. */
void save(const std::string& path, const std::string& bytes) {
  const fs::path file = utf8Path(path);
  ASSERT_TRUE(platform::createPrivateDirectories(file.parent_path()).ok()) << path;
  ASSERT_TRUE(platform::writeFileAtomically(file, bytes).ok()) << path;
}

/** The whole content of a file, read through the platform layer; "(unreadable)" if it can't be. */
std::string contentOf(const std::string& path) {
  auto content = platform::readWholeFile(utf8Path(path));
  return content.ok() ? content.value() : "(unreadable)";
}

/** Every file the walk reports, by its relative path, with its size. */
std::map<std::string, std::int64_t> walk(const std::string& root,
                                         platform::WalkOutcome* outcome = nullptr) {
  std::map<std::string, std::int64_t> files;
  platform::WalkOutcome result = platform::walkTree(
      root, [](std::string_view) { return true; },
      [&](const platform::WalkedFile& file) {
        files[std::string(file.rel)] = file.size;
        EXPECT_EQ(file.full(), std::string(file.folder) + "/" + std::string(file.name));
        EXPECT_TRUE(std::string(file.rel).ends_with(file.name));
      });
  if (outcome != nullptr) *outcome = result;
  return files;
}

TEST(PlatformWalk, FindsNamesOutsideAsciiAndPathsBeyondTheOldLimit) {
  TempDir dir;
  const std::string root = dir.str();
  // A folder chain well past 260 characters, and names no ANSI code page holds together.
  std::string deep;
  for (int i = 0; i < 12; ++i)
    deep += "/folder-with-a-long-name-" + std::to_string(i);
  ASSERT_GT((root + deep).size(), 300u);
  const std::map<std::string, std::string> wanted = {
      {"Björk/Homogenic/01 Hunter.mp3", "hunter"},
      {"Сплин/Гранатовый альбом/05.flac", "сплин"},
      {"坂本龍一/音楽図鑑.ogg", "坂本"},
      {"ελληνικά ✓/song 🎵.opus", "emoji"},
      {deep.substr(1) + "/deep song.mp3", std::string(5000, 'x')},
  };
  for (const auto& [rel, bytes] : wanted)
    save(root + "/" + rel, bytes);

  platform::WalkOutcome outcome;
  const auto found = walk(root, &outcome);
  EXPECT_EQ(outcome.unreadableFolders, 0);
  EXPECT_FALSE(outcome.rootError.has_value());
  ASSERT_EQ(found.size(), wanted.size());
  for (const auto& [rel, bytes] : wanted) {
    ASSERT_TRUE(found.count(rel)) << rel;
    EXPECT_EQ(found.at(rel), static_cast<std::int64_t>(bytes.size())) << rel;
    // The reported path opens the file again, however long.
    auto file = platform::RandomAccessFile::open(root + "/" + rel);
    ASSERT_TRUE(file.ok()) << rel;
    std::string back(bytes.size(), '\0');
    EXPECT_EQ(file.value().readAt(back.data(), back.size(), 0), bytes.size());
    EXPECT_EQ(back, bytes);
  }
}

TEST(PlatformWalk, SkipsDotFoldersAndReportsTimesInUnixSeconds) {
  TempDir dir;
  const std::string root = dir.str();
  save(root + "/.hidden/inside.mp3", "a");
  save(root + "/.dotfile.mp3", "b");  // a file with a dot is still a file
  save(root + "/shown/song.mp3", "c");
  const auto before = std::chrono::system_clock::now() - std::chrono::hours(25);
  const auto after = std::chrono::system_clock::now() + std::chrono::hours(25);

  std::map<std::string, std::int64_t> times;
  platform::walkTree(
      root, [](std::string_view) { return true; },
      [&](const platform::WalkedFile& file) { times[std::string(file.rel)] = file.mtime; });
  ASSERT_EQ(times.size(), 2u);
  ASSERT_TRUE(times.count(".dotfile.mp3"));
  ASSERT_TRUE(times.count("shown/song.mp3"));
  const auto seconds = [](auto point) {
    return std::chrono::duration_cast<std::chrono::seconds>(point.time_since_epoch()).count();
  };
  for (const auto& [rel, mtime] : times) {
    EXPECT_GT(mtime, seconds(before)) << rel;
    EXPECT_LT(mtime, seconds(after)) << rel;
  }
}

TEST(PlatformWalk, NeverFollowsALinkOutOfTheTree) {
  TempDir dir;
  const std::string outside = dir.str() + "/outside";
  const std::string root = dir.str() + "/music";
  save(outside + "/private.mp3", "secret");
  save(root + "/song.mp3", "song");
  std::error_code ec;
  fs::create_directory_symlink(utf8Path(outside), utf8Path(root + "/link to outside"), ec);
  if (ec) {
    // Windows lets only administrators and developer mode create symbolic links.
    GTEST_SKIP() << "this system refuses to create a symbolic link: " << ec.message();
  }
  const auto found = walk(root);
  EXPECT_EQ(found, (std::map<std::string, std::int64_t>{{"song.mp3", 4}}));
  // A listing counts the link by its own type: not a folder.
  const auto names = platform::listNonFolders(root);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"link to outside", "song.mp3"}));
}

/** Runs a program of the Linux host (under wine, through the tests' broker) to its end; its
 *  exit status, or nothing when it could not be started or did not end in time. */
std::optional<int> runOnHost(std::vector<std::string> argv) {
  testing::ChildOptions options;
  options.argv = std::move(argv);
  testing::ChildProcess child(std::move(options));
  if (!child.started()) return std::nullopt;
  return child.wait();
}

TEST(PlatformWalk, NeverFollowsALinkOfTheLinuxHostUnderWine) {
  // Wine lists a symbolic link of the Linux host as a folder with the reparse point attribute
  // and no reparse tag; it stands for another place as much as a link made on Windows.
  if (!testing::underWine()) GTEST_SKIP() << "only wine shows links of the Linux host";
  TempDir dir;
  const std::string outside = dir.str() + "/outside";
  const std::string root = dir.str() + "/music";
  save(outside + "/private.mp3", "secret");
  save(root + "/Album/song.mp3", "song");
  const std::string link = root + "/link to outside";
  ASSERT_EQ(runOnHost({"/bin/ln", "-s", outside, link}), 0);
  ASSERT_EQ(contentOf(link + "/private.mp3"), "secret");
  const auto found = walk(root);
  const auto folders = platform::listSubfolders(root);
  const auto others = platform::listNonFolders(root);
  // Removed on the host's side: wine takes the link for a folder, and removing the test's
  // folder would empty the link's target first.
  EXPECT_EQ(runOnHost({"/bin/rm", link}), 0);
  EXPECT_EQ(found, (std::map<std::string, std::int64_t>{{"Album/song.mp3", 4}}));
  EXPECT_EQ(folders, std::optional(std::vector<std::string>{"Album"}));
  EXPECT_EQ(others, std::optional(std::vector<std::string>{"link to outside"}));
}

TEST(PlatformFolders, SubfoldersAreFoldersByTheirOwnType) {
  TempDir dir;
  const std::string root = dir.str() + "/lib";
  save(root + "/Zebra/inner/song.mp3", "song");
  save(root + "/.hidden/x", "x");
  save(root + "/Ärzte/x", "x");
  save(root + "/notes.txt", "not a folder");
  std::error_code ec;
  fs::create_directory_symlink(utf8Path(root + "/Zebra"), utf8Path(root + "/linked"), ec);
  const bool linked = !ec;
  using Names = std::optional<std::vector<std::string>>;
  const auto sorted = [](Names names) {
    if (names) std::sort(names->begin(), names->end());
    return names;
  };
  // Every folder, hidden ones too (which to show is the caller's choice); no files, no links.
  EXPECT_EQ(sorted(platform::listSubfolders(root)),
            Names(std::vector<std::string>{".hidden", "Zebra", "Ärzte"}))
      << (linked ? "with a link to a folder" : "this system made no link");
  EXPECT_EQ(platform::listSubfolders(root + "/Zebra/inner"), Names(std::vector<std::string>{}));
  // Nothing to list: a folder that isn't there, a file, no path at all.
  EXPECT_EQ(platform::listSubfolders(root + "/missing"), std::nullopt);
  EXPECT_EQ(platform::listSubfolders(root + "/notes.txt"), std::nullopt);
  EXPECT_EQ(platform::listSubfolders(""), std::nullopt);
}

TEST(PlatformFolders, WindowsListingKindsFromAttributesAndReparseTags) {
  // Attributes and reparse tags as Windows lists them (winnt.h).
  constexpr std::uint32_t kReadOnly = 0x1;
  constexpr std::uint32_t kHiddenSystem = 0x2 | 0x4;
  constexpr std::uint32_t kArchive = 0x20;
  constexpr std::uint32_t kFolder = platform::kWinAttributeDirectory;
  constexpr std::uint32_t kReparse = platform::kWinAttributeReparsePoint;
  constexpr std::uint32_t kMountPointTag = 0xA0000003;  // junctions and volume mount points
  constexpr std::uint32_t kSymlinkTag = 0xA000000C;
  constexpr std::uint32_t kLinuxSymlinkTag = 0xA000001D;  // made by WSL
  constexpr std::uint32_t kCloudTag = 0x9000001A;         // kept in the cloud (OneDrive)
  constexpr std::uint32_t kDedupTag = 0x80000013;         // deduplicated by the server
  struct Case {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    platform::ListedKind kind;
  };
  using platform::ListedKind;
  const std::vector<Case> cases = {
      {"folder", kFolder, 0, ListedKind::Folder},
      {"hidden system folder", kFolder | kHiddenSystem, 0, ListedKind::Folder},
      // Without the reparse point attribute the tag field means nothing.
      {"folder with a stale tag field", kFolder, kMountPointTag, ListedKind::Folder},
      {"junction", kFolder | kReparse, kMountPointTag, ListedKind::Link},
      {"link to a folder", kFolder | kReparse, kSymlinkTag, ListedKind::Link},
      {"link to a file", kArchive | kReparse, kSymlinkTag, ListedKind::Link},
      {"link made by WSL", kArchive | kReparse, kLinuxSymlinkTag, ListedKind::Link},
      {"reparse point listed without its tag", kFolder | kReparse, 0, ListedKind::Link},
      {"folder kept in the cloud", kFolder | kReparse, kCloudTag, ListedKind::Folder},
      {"deduplicated file", kArchive | kReparse, kDedupTag, ListedKind::File},
      {"file", kArchive, 0, ListedKind::File},
      {"read-only file", kReadOnly, 0, ListedKind::File},
      {"device", platform::kWinAttributeDevice, 0, ListedKind::Device},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::windowsListedKind(c.attributes, c.tag), c.kind) << c.what;
  }
}

TEST(PlatformFolders, TheMountTableHoldsTheRootWhereThereIsOne) {
  const std::string table = platform::mountTable();
  if (platform::usesDriveLetters()) {
    EXPECT_EQ(table, "");
    return;
  }
  // One mount a line, its mount point the second field; "/" is always mounted.
  bool root = false;
  for (std::size_t start = 0; start < table.size();) {
    const std::size_t end = std::min(table.find('\n', start), table.size());
    const std::string line = table.substr(start, end - start);
    const std::size_t first = line.find(' ');
    if (first != std::string::npos && line.compare(first, 3, " / ") == 0) root = true;
    start = end + 1;
  }
  EXPECT_TRUE(root) << table;
}

TEST(PlatformWalk, AMissingRootIsAnError) {
  TempDir dir;
  platform::WalkOutcome outcome;
  const auto found = walk(dir.str() + "/not here", &outcome);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(outcome.unreadableFolders, 1);
  ASSERT_TRUE(outcome.rootError.has_value());
  EXPECT_NE(outcome.rootError->message.find("not here"), std::string::npos);
}

TEST(PlatformFiles, AnOpenFileCanBeRenamedAndDeletedAndStillBeRead) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 100000; ++i)
    bytes.push_back(static_cast<char>(i * 7));
  const std::string path = dir.str() + "/Ärger.flac";
  save(path, bytes);
  auto opened = platform::RandomAccessFile::open(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const platform::RandomAccessFile& file = opened.value();
  EXPECT_EQ(file.size(), static_cast<std::int64_t>(bytes.size()));

  // Another program (the user's file manager) renames it, then deletes it.
  std::error_code ec;
  fs::rename(utf8Path(path), utf8Path(dir.str() + "/renamed.flac"), ec);
  EXPECT_FALSE(ec) << "rename while open: " << ec.message();
  char chunk[1000];
  ASSERT_EQ(file.readAt(chunk, sizeof chunk, 50000), sizeof chunk);
  EXPECT_EQ(std::string(chunk, sizeof chunk), bytes.substr(50000, sizeof chunk));
  fs::remove(utf8Path(dir.str() + "/renamed.flac"), ec);
  EXPECT_FALSE(ec) << "delete while open: " << ec.message();
  // Reads stay by position and short at the end.
  EXPECT_EQ(file.readAt(chunk, sizeof chunk, static_cast<std::int64_t>(bytes.size()) - 10), 10u);
  EXPECT_EQ(std::string(chunk, 10), bytes.substr(bytes.size() - 10));
  EXPECT_EQ(file.readAt(chunk, sizeof chunk, static_cast<std::int64_t>(bytes.size())), 0u);
}

// A path checked to lie inside a folder is opened with no link followed at any step: a link put
// in the place of the file, or of a folder on the way, after the check leads nowhere.
TEST(PlatformFiles, AResolvedPathIsOpenedWithoutFollowingALinkSwappedIn) {
  TempDir dir;
  const Result<std::string> resolved = platform::resolveSymlinks(dir.str());
  ASSERT_TRUE(resolved.ok()) << resolved.error().message;
  const std::string root = resolved.value();
  save(root + "/private/Album/song.mp3", "secret");
  save(root + "/private/key", "secret");
  std::error_code ec;
  fs::create_symlink(utf8Path(root + "/private/key"), utf8Path(root + "/probe"), ec);
  if (ec) GTEST_SKIP() << "this system refuses to create a symbolic link: " << ec.message();

  const auto link = [&](const std::string& target, const std::string& at, bool folder) {
    std::error_code error;
    fs::rename(utf8Path(at), utf8Path(at + ".old"), error);
    ASSERT_FALSE(error) << at << ": " << error.message();
    if (folder) {
      fs::create_directory_symlink(utf8Path(target), utf8Path(at), error);
    } else {
      fs::create_symlink(utf8Path(target), utf8Path(at), error);
    }
    ASSERT_FALSE(error) << at << ": " << error.message();
  };
  struct Case {
    std::string name;
    std::string rel;  // under music/
    std::function<void(const std::string& music)> swap;
    std::string wantFollowed;  // what an open that follows links reads after the swap
    bool refused;
  };
  const Case cases[] = {
      {"nothing changed", "a/song.mp3", [](const std::string&) {}, "song", false},
      {"the file", "b/song.mp3",
       [&](const std::string& music) { link(root + "/private/key", music + "/b/song.mp3", false); },
       "secret", true},
      {"its folder", "c/song.mp3",
       [&](const std::string& music) { link(root + "/private/Album", music + "/c", true); },
       "secret", true},
      {"a folder further up", "d/Album/song.mp3",
       [&](const std::string& music) { link(root + "/private", music + "/d", true); }, "secret",
       true},
  };
  for (const Case& c : cases) {
    const std::string music = root + "/music";
    const std::string path = music + "/" + c.rel;
    save(path, "song");
    c.swap(music);
    // The swap is real: an open that follows links now reaches the private file.
    EXPECT_EQ(contentOf(path), c.wantFollowed) << c.name;
    const auto opened = platform::RandomAccessFile::open(path, platform::Links::kRefuseAll);
    EXPECT_EQ(!opened.ok(), c.refused) << c.name;
    if (opened.ok()) {
      char bytes[16];
      EXPECT_EQ(std::string(bytes, opened.value().readAt(bytes, sizeof bytes, 0)), "song")
          << c.name;
    }
    const auto small = platform::readSmallRegularFile(path, 1000, platform::Links::kRefuseAll);
    EXPECT_EQ(small.ok() ? small.value() : "(refused)", c.refused ? "(refused)" : "song") << c.name;
  }
  // Only absolute paths can be checked step by step.
  EXPECT_FALSE(
      platform::RandomAccessFile::open("music/a/song.mp3", platform::Links::kRefuseAll).ok());
}

TEST(PlatformFiles, TheAtomicSaveReplacesAFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.str() + "/library.json";
  save(path, "old content");
  const Status saved = platform::writeFileAtomically(utf8Path(path), "new content, longer");
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(contentOf(path), "new content, longer");
  EXPECT_FALSE(fs::exists(utf8Path(path + ".tmp")));
}

TEST(PlatformFiles, TheAtomicSaveReplacesAFileThatAReaderHasOpen) {
#ifdef _WIN32
  GTEST_SKIP() << "wine refuses to rename over a file that another handle holds open, even with "
                  "FILE_SHARE_DELETE (access denied); only a real Windows machine can show what "
                  "MoveFileExW does there";
#endif
  TempDir dir;
  const std::string path = dir.str() + "/library.json";
  save(path, "old content");
  auto reader = platform::RandomAccessFile::open(path);
  ASSERT_TRUE(reader.ok());

  const Status saved = platform::writeFileAtomically(utf8Path(path), "new content, longer");
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(contentOf(path), "new content, longer");
  EXPECT_FALSE(fs::exists(utf8Path(path + ".tmp")));
  // The reader still sees the file it opened.
  char old[11];
  EXPECT_EQ(reader.value().readAt(old, sizeof old, 0), sizeof old);
  EXPECT_EQ(std::string(old, sizeof old), "old content");
}

// Another program may hold the file open without sharing its deletion (on Windows a virus
// scanner, an indexer or a backup does so for a moment): a save waits for it to let go.
TEST(PlatformFiles, TheAtomicSaveWaitsForAProgramThatHoldsTheFileForAMoment) {
  TempDir dir;
  const std::string path = dir.str() + "/library.json";
  save(path, "old content");
  auto holder = std::make_unique<std::ifstream>(utf8Path(path), std::ios::binary);
  ASSERT_TRUE(holder->is_open());
  std::thread letGo([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.reset();
  });
  const Status saved = platform::writeFileAtomically(utf8Path(path), "new content, longer");
  letGo.join();
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(contentOf(path), "new content, longer");
  EXPECT_FALSE(fs::exists(utf8Path(path + ".tmp")));
}

// One that never lets go: on Windows the save gives up with the reason and leaves the old file
// whole and no temporary file; elsewhere the file is replaced under the holder.
TEST(PlatformFiles, TheAtomicSaveGivesUpOnAFileHeldOpenForGood) {
  TempDir dir;
  const std::string path = dir.str() + "/library.json";
  save(path, "old content");
  std::ifstream holder(utf8Path(path), std::ios::binary);
  ASSERT_TRUE(holder.is_open());
  const Status saved = platform::writeFileAtomically(utf8Path(path), "new content, longer");
  const std::string content = contentOf(path);
#ifdef _WIN32
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message().rfind("rename ", 0), 0u) << saved.message();
  EXPECT_EQ(content, "old content");
#else
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(content, "new content, longer");
#endif
  EXPECT_FALSE(fs::exists(utf8Path(path + ".tmp")));
}

TEST(PlatformFiles, AMissingFileIsNotFound) {
  TempDir dir;
  auto content = platform::readWholeFile(utf8Path(dir.str() + "/none.json"));
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().kind, "not_found");
  EXPECT_FALSE(platform::RandomAccessFile::open(dir.str() + "/none.mp3").ok());
  // A folder is not a regular file.
  EXPECT_FALSE(platform::RandomAccessFile::open(dir.str()).ok());
}

}  // namespace
}  // namespace lumaro
