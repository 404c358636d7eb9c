/*
 * Builds the bytes and files the library tests read, and runs the outside programs some of them
 * need. Tags, frames and picture blocks are put together in memory from a few integer encoders, so
 * a test controls each field. Pictures and the tone come from ffmpeg, are made on first use in one
 * folder per process, and are shared by later callers. Helpers report trouble as failures of the
 * running test.
 */
#include "fixtures.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "tests/support/child_process.hpp"

namespace lumaro::test {

void setModTime(const fs::path& path, std::int64_t unixSeconds) {
  // The file clock may count from another epoch than Unix time, hence the conversion through
  // from_sys.
  const std::chrono::sys_seconds time{std::chrono::seconds(unixSeconds)};
  std::error_code ec;
  fs::last_write_time(path, std::chrono::file_clock::from_sys(time), ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
}

bool run(const std::string& command) {
  // The tools are programs of the Linux host; on Windows the child broker starts the shell.
  testing::ChildProcess shell({.argv = {"/bin/sh", "-c", command}});
  // An empty status never equals 0, so a shell that did not start counts as a failure as well.
  const std::optional<int> status =
      shell.started() ? shell.wait(std::chrono::minutes(2)) : std::nullopt;
  EXPECT_EQ(status, 0) << command;
  return status == 0;
}

void finishesWithin(std::chrono::milliseconds limit, const std::string& what,
                    const std::function<void()>& work) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  if (finished.wait_for(limit) == std::future_status::ready) {
    // Joining before the return keeps `done` and `work`, which the worker uses by reference, alive
    // until it has ended.
    worker.join();
    return;
  }
  ADD_FAILURE() << what << " did not finish within " << limit.count() << " ms";
  std::fflush(stdout);
  std::fflush(stderr);
  // Returning would destroy a thread that is still joinable, which calls std::terminate. _Exit
  // runs no destructors and need not flush streams, hence the two flushes before it.
  std::_Exit(1);
}

std::string wrappingAtomFile() {
  // The literal is split because a hex escape takes every hex digit after it: "\x08ftyp" would
  // start with the single byte 0x8F. The length is given because of the zero bytes.
  return std::string(
      "\0\0\0\x08"
      "ftyp"
      "\0\0\0\x01"
      "free"
      "\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
      24);
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string mp3Frame() {
  std::string frame("\xFF\xFB\x90\x64", 4);
  // 144 * 128000 / 44100 = 417.96, rounded down as the frame has no padding byte.
  frame.resize(417, '\0');
  return frame;
}

namespace {

// Writes the low `bytes` bytes, highest first, and drops anything above: 300 in 3 bytes is 00 01
// 2C.
std::string bigEndian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// Seven bits go in each byte, leaving the top bit clear: 300 is 00 00 02 2C. Only values below
// 2^28 fit.
std::string syncSafe(std::uint32_t value) {
  std::string out;
  for (int i = 3; i >= 0; --i)
    out.push_back(static_cast<char>((value >> (7 * i)) & 0x7F));
  return out;
}

// Version 2.2 has a 6-byte frame header without flags, the later ones 10 bytes with two flag
// bytes. The size leaves the header out, and only 2.4 writes it sync-safe. `id` must already have
// the length its version needs.
std::string frameBytes(int version, const std::string& id, const std::string& body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  if (version == 2) return id + bigEndian(size, 3) + body;
  const std::string sizeField = version == 4 ? syncSafe(size) : bigEndian(size, 4);
  return id + sizeField + std::string(2, '\0') + body;
}

}  // namespace

std::string id3v2Tag(int version, const std::vector<Id3Frame>& frames, const std::string& picture,
                     int pictureType, bool footer) {
  std::vector<std::pair<int, std::string>> pictures;
  if (!picture.empty()) pictures.emplace_back(pictureType, picture);
  std::string tag = id3v2TagWithPictures(version, frames, pictures);
  if (footer) {
    // Set before the copy, so that the footer repeats the flag. The size field stays as it was,
    // since it does not count the footer's 10 bytes.
    tag[5] = '\x10';
    tag += "3DI" + tag.substr(3, 7);
  }
  return tag;
}

std::string id3v2TagWithPictures(int version, const std::vector<Id3Frame>& frames,
                                 const std::vector<std::pair<int, std::string>>& pictures) {
  const char encoding = version == 4 ? '\x03' : '\x00';
  std::string body;
  for (const Id3Frame& f : frames)
    body += frameBytes(version, f.id, encoding + f.text);
  for (const auto& [type, bytes] : pictures) {
    std::string pic(1, '\0');
    // 2.2 has a fixed three-letter format; later versions have a MIME type ended by a NUL.
    pic += version == 2 ? std::string("JPG") : std::string("image/jpeg") + '\0';
    pic.push_back(static_cast<char>(type));
    pic.push_back('\0');  // empty description
    pic += bytes;
    body += frameBytes(version, version == 2 ? "PIC" : "APIC", pic);
  }
  return std::string("ID3") + static_cast<char>(version) + '\0' + '\0' +
         syncSafe(static_cast<std::uint32_t>(body.size())) + body;
}

std::string id3v1Tag(const std::string& title, const std::string& artist, const std::string& album,
                     const std::string& year, int track) {
  auto field = [](const std::string& text, std::size_t size) {
    std::string out = text.substr(0, size);
    out.resize(size, '\0');
    return out;
  };
  // 3 + 3 * 30 + 4 + 28 = 125 bytes; the three pushed below make 128. The zero before the track
  // number is what marks version 1.1. Longer texts are cut to their field.
  std::string tag = "TAG" + field(title, 30) + field(artist, 30) + field(album, 30) +
                    field(year, 4) + field("", 28);
  tag.push_back('\0');
  tag.push_back(static_cast<char>(track));
  tag.push_back(static_cast<char>(255));  // no genre
  return tag;
}

std::string flacPictureBlock(int type, const std::string& mime, const std::string& data) {
  std::string out = bigEndian(static_cast<std::uint32_t>(type), 4);
  out += bigEndian(static_cast<std::uint32_t>(mime.size()), 4) + mime;
  out += bigEndian(0, 4);                     // description
  out += bigEndian(8, 4) + bigEndian(8, 4);   // width, height
  out += bigEndian(24, 4) + bigEndian(0, 4);  // depth, colours
  out += bigEndian(static_cast<std::uint32_t>(data.size()), 4) + data;
  return out;
}

std::string base64(const std::string& bytes) {
  // The length counts the terminating NUL: 3 bytes need 5, of which 4 are kept.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

namespace {

/** The shared fixtures of one test run, removed when the program ends. */
struct FixtureFolder {
  fs::path path;
  FixtureFolder() {
    std::random_device random;
    path = fs::temp_directory_path() / ("lumaro-fixtures-" + std::to_string(random()));
    fs::create_directories(path);
  }
  ~FixtureFolder() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path, ec);
  }
};

const fs::path& fixtureFolder() {
  // Made on the first call and removed at normal exit; when finishesWithin ends the program, the
  // folder stays behind.
  static const FixtureFolder folder;
  return folder.path;
}

std::string makePicture(const char* colour, const char* name) {
  const fs::path out = fixtureFolder() / name;
  // The command gets the host's form of the path, while readFile below uses this process's own.
  run("ffmpeg -v error -y -f lavfi -i color=c=" + std::string(colour) + ":s=8x8 -frames:v 1 " +
      shellQuote(testing::hostPath(out)));
  return readFile(out);
}

}  // namespace

const std::string& smallJpeg() {
  static const std::string bytes = makePicture("red", "front.jpg");
  return bytes;
}

const std::string& otherJpeg() {
  static const std::string bytes = makePicture("blue", "other.jpg");
  return bytes;
}

const fs::path& toneWav() {
  // The lambda runs once, so ffmpeg does too, and a failure is reported in whichever test asks
  // first.
  static const fs::path path = [] {
    fs::path p = fixtureFolder() / "tone.wav";
    run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -ac 1 -ar 44100 " +
        shellQuote(testing::hostPath(p)));
    return p;
  }();
  return path;
}

}  // namespace lumaro::test
