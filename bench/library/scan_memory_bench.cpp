// Peak memory of a scan (six readers) over folders of crafted files, against a folder of
// ordinary songs with covers:
//
//   normal     24 songs: an ID3v2 tag with a 1 MiB cover before MPEG frames
//   crafted    the hostile files: 12 MB .m4a files of empty atoms, 15.9 MB ID3v2 tags of empty
//              frames, FLAC comments of 1.3 million fields, atoms and chapter frames nested
//              tens of thousands deep; six of each kind, so six readers meet them at once
//   at-limits  the worst files the reader still takes: a cover as large as a tag block may be
//              in each format, and as many atoms, frames and fields and as much text as
//              allowed; all of them, then each kind on its own
//   crafted, TagLib alone   the crafted folder read by TagLib without the check (the nested
//              files left out: they crash it), for comparison
//
//   scan_memory_bench [--dir DIR]
//
// Each figure is the peak resident size of a fresh child process that does only that scan;
// "idle" is the same child without a scan.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "library/library.hpp"
#include "library/tags.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string be32(std::uint64_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  return out;
}
std::string le32(std::uint64_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
std::string syncSafe(std::uint64_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((v >> (21 - 7 * i)) & 0x7F);
  return out;
}
std::string atom(const std::string& name, const std::string& body) {
  return be32(8 + body.size()) + name + body;
}
std::string frame(const std::string& id, const std::string& body) {
  return id + be32(body.size()) + std::string(2, '\0') + body;
}
std::string id3(const std::string& frames) {
  return std::string("ID3\x03\x00\x00", 6) + syncSafe(frames.size()) + frames;
}
std::string mp3Frames() {
  std::string f("\xFF\xFB\x90\x64", 4);
  f.resize(417, '\0');
  return f + f;
}
std::string picture(std::size_t size) {
  std::string p = "\xFF\xD8\xFF\xE0";
  p.resize(size, '\x5A');
  return p;
}
const std::string kFtyp = atom("ftyp", "M4A " + be32(0) + "M4A isom");

std::string mp4(const std::string& items, std::size_t freeAtoms) {
  std::string out = kFtyp + atom("moov", atom("udta", atom("meta", be32(0) + atom("ilst", items))));
  out.reserve(out.size() + 8 * freeAtoms);
  for (std::size_t i = 0; i < freeAtoms; ++i)
    out += be32(8) + "free";
  return out;
}
std::string mp4Item(const std::string& name, int type, const std::string& value) {
  return atom(name, atom("data", be32(type) + be32(0) + value));
}

std::string flac(const std::vector<std::pair<int, std::string>>& blocks) {
  std::string info(34, '\0');
  info[10] = '\x0A';
  info[11] = '\xC4';
  info[12] = '\x42';
  info[13] = '\xF0';
  std::string out = "fLaC";
  out += std::string(1, '\0') + be32(34).substr(1) + info;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& [type, body] = blocks[i];
    out.push_back(static_cast<char>(type | (i + 1 == blocks.size() ? 0x80 : 0)));
    out += be32(body.size()).substr(1) + body;
  }
  return out;
}
std::string comment(std::size_t fields) {
  std::string body = le32(1) + "v" + le32(fields + 1) + le32(7) + "TITLE=T";
  body.reserve(body.size() + 7 * fields);
  for (std::size_t i = 0; i < fields; ++i)
    body += le32(3) + "A=b";
  return body;
}
std::string flacPicture(std::size_t size) {
  const std::string mime = "image/jpeg";
  return be32(3) + be32(mime.size()) + mime + be32(0) + be32(1) + be32(1) + be32(24) + be32(0) +
         be32(size) + picture(size);
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void makeNormal(const fs::path& dir) {
  for (int i = 0; i < 24; ++i) {
    const std::string tag = id3(frame("TIT2", std::string(1, '\0') + "Song") +
                                frame("TPE1", std::string(1, '\0') + "Artist") +
                                frame("APIC", std::string(1, '\0') + "image/jpeg" + '\0' + '\x03' +
                                                  '\0' + picture(1 << 20)));
    write(dir / "Artist" / "Album" / ("song" + std::to_string(i) + ".mp3"), tag + mp3Frames());
  }
}

/** `deep`: also the files nested tens of thousands deep (TagLib alone can't read them). */
void makeCrafted(const fs::path& dir, bool deep) {
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    // 12 MB of empty atoms.
    write(dir / ("atoms" + n + ".m4a"), mp4(mp4Item("\xA9nam", 1, "T"), 12'000'000 / 8));
    // A 15.9 MB tag of empty frames (within the size limit, beyond the count).
    std::string frames;
    const std::string empty = frame("TIT3", std::string(1, '\0'));
    frames.reserve(16'000'000);
    while (frames.size() + empty.size() < 15'900'000)
      frames += empty;
    write(dir / ("frames" + n + ".mp3"), id3(frames) + mp3Frames());
    // A Vorbis comment of about 9 MB in 1.3 million fields.
    write(dir / ("fields" + n + ".flac"), flac({{4, comment(1'300'000)}}));
    if (deep) {
      std::string moov = kFtyp;
      for (int level = 0; level < 60000; ++level)
        moov += be32(8 * static_cast<std::uint64_t>(60000 - level)) + "moov";
      write(dir / ("deep" + n + ".m4a"), moov);
    }
  }
}

/** Each kind of file at the limits in a folder of its own, six of a kind. */
void makeAtLimits(const fs::path& dir) {
  const std::size_t cover = lumaro::kMaxTagBytes - 4096;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    write(dir / "mp3-cover" / ("cover" + n + ".mp3"),
          id3(frame("TIT2", std::string(1, '\0') + "T") +
              frame("APIC",
                    std::string(1, '\0') + "image/jpeg" + '\0' + '\x03' + '\0' + picture(cover))) +
              mp3Frames());
    write(dir / "m4a-cover-atoms" / ("cover" + n + ".m4a"),
          mp4(mp4Item("\xA9nam", 1, "T") + mp4Item("covr", 13, picture(cover)),
              lumaro::kMaxTagItems - 16));
    write(dir / "flac-cover-fields" / ("cover" + n + ".flac"),
          flac({{4, comment(lumaro::kMaxTagItems - 2)}, {6, flacPicture(cover - 262144)}}));
    std::string frames;
    // As many frames as allowed, with as much text as allowed.
    const std::string text =
        frame("TXXX", std::string(1, '\0') +
                          std::string(lumaro::kMaxTagTextBytes / lumaro::kMaxTagItems - 12, 'x'));
    while (frames.size() / text.size() + 1 < lumaro::kMaxTagItems)
      frames += text;
    write(dir / "mp3-frames" / ("frames" + n + ".mp3"), id3(frames) + mp3Frames());
  }
}

long peakKiB(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

int scanChild(const std::string& dir, const std::string& cache) {
  lumaro::Library library(cache);
  library.Scan(dir);
  if (!library.waitIdle(600s)) return 1;
  const auto snapshot = library.Snapshot();
  std::fprintf(stderr, "  %s: %zu songs\n", dir.c_str(),
               snapshot.tracks ? snapshot.tracks->size() : std::size_t{0});
  return 0;
}

/** TagLib alone, six threads, as the scan reads (tags only, no audio properties). */
int taglibChild(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) {
        TagLib::FileRef ref(files[i].c_str(), false);
        if (!ref.isNull() && ref.tag() != nullptr) (void)ref.tag()->title();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--scan-child") == 0) return scanChild(argv[2], argv[3]);
  if (argc >= 3 && std::strcmp(argv[1], "--taglib-child") == 0) return taglibChild(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "--idle-child") == 0) return 0;
  fs::path root = fs::temp_directory_path() / "lumaro-scan-memory";
  if (argc >= 3 && std::strcmp(argv[1], "--dir") == 0) root = argv[2];
  fs::remove_all(root);
  makeNormal(root / "normal");
  makeCrafted(root / "crafted", true);
  makeCrafted(root / "crafted-shallow", false);
  makeAtLimits(root / "at-limits");
  const std::string cache = (root / "library.json").string();
  const auto scan = [&](const char* name) {
    return peakKiB({"scan_memory_bench", "--scan-child", (root / name).string(), cache});
  };
  std::printf("peak resident size, MiB (six scan readers)\n");
  std::printf("  idle process            %7.1f\n", peakKiB({"x", "--idle-child"}) / 1024.0);
  std::printf("  normal songs            %7.1f\n", scan("normal") / 1024.0);
  std::printf("  crafted                 %7.1f\n", scan("crafted") / 1024.0);
  std::printf("  at the limits           %7.1f\n", scan("at-limits") / 1024.0);
  for (const char* kind : {"mp3-cover", "m4a-cover-atoms", "flac-cover-fields", "mp3-frames"}) {
    std::printf("    %-21s %7.1f\n", kind,
                scan((std::string("at-limits/") + kind).c_str()) / 1024.0);
  }
  std::printf("  crafted, TagLib alone   %7.1f\n",
              peakKiB({"x", "--taglib-child", (root / "crafted-shallow").string()}) / 1024.0);
  fs::remove_all(root);
  return 0;
}
