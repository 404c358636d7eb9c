// Change notifications against today's poll and rescan, on a generated library of 100,000
// songs, in one run with the measurements interleaved:
//
//   an album of 12 songs copied in:  time from its last file closed to the published list, and
//                                    the CPU time of that update, beside the CPU time of
//                                    reading the 12 files alone (readTrack, one thread); at
//                                    the start of the sorted list (the most work) and at its end
//   the album's folder deleted:      the same
//   today: the same album copied into an identical second tree that a library without
//          notifications holds, then the rescan that picks it up (the setup page's Rescan, or
//          the scan after the 20-second check): its time and CPU time
//   the watches:                     how many, the time to set them up, and the memory per
//                                    folder on this side (heap) and in the kernel (slab)
//
//   watch_bench [--songs N] [--runs N] [--tree DIR]
//
// The library's songs are copies of one tiny MP3, 10 to an album and 5 albums to an artist; the
// album copied in is made of ordinary songs (4 minutes, 128 kbit/s, tagged), so that reading it
// costs what reading a real album costs. The trees stay between runs.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library/library.hpp"
#include "library/track.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace lumaro;

namespace {

struct Options {
  int songs = 100000;
  int runs = 5;
  fs::path tree = fs::temp_directory_path() / "lumaro-watch-bench";
};

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/** CPU time of the whole process except the calling thread (the library's threads). */
struct OtherThreadsCpu {
  double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  double self = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  double elapsed() const {
    return (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) -
           (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - self);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/** The tree of `songs` copies of `song` under `root`, unless a previous run left it. */
void ensureTree(const fs::path& root, int songs, const std::string& song) {
  const fs::path marker = root / (".complete-" + std::to_string(songs));
  if (fs::exists(marker)) return;
  std::error_code ec;
  fs::remove_all(root, ec);
  for (int i = 0; i < songs; ++i) {
    const int album = i / 10;
    const fs::path dir =
        root / ("Artist " + std::to_string(album / 5)) / ("Album " + std::to_string(album));
    if (i % 10 == 0) fs::create_directories(dir);
    writeAll(dir / (std::to_string(i % 10 + 1) + " Song " + std::to_string(i) + ".mp3"), song);
  }
  std::ofstream(marker) << songs;
}

std::size_t count(const Library& library) {
  const auto snap = library.Snapshot();
  return snap.tracks ? snap.tracks->size() : 0;
}

/** Waits until the library's list has `want` songs; the time it took from `from`. */
double waitForCount(const Library& library, std::size_t want, Clock::time_point from) {
  const auto limit = Clock::now() + 60s;
  while (count(library) != want) {
    if (Clock::now() > limit) {
      std::fprintf(stderr, "the list never reached %zu songs\n", want);
      std::exit(1);
    }
    std::this_thread::sleep_for(1ms);
  }
  return std::chrono::duration<double>(Clock::now() - from).count();
}

struct AlbumFile {
  std::string name;
  std::string bytes;
};

/** Copies the album's files one after the other; the time the last one was closed. */
Clock::time_point copyAlbum(const std::vector<AlbumFile>& files, const fs::path& to) {
  fs::create_directories(to);
  for (const AlbumFile& file : files)
    writeAll(to / file.name, file.bytes);
  return Clock::now();
}

/** Twelve tagged songs of 4 minutes made with ffmpeg under `dir`, unless there already. */
std::vector<AlbumFile> makeAlbum(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path base = dir / "base.mp3";
  if (!fs::exists(base) &&
      std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=240 -ac 2 -ar 44100 "
                   "-c:a libmp3lame -b:a 128k '" +
                   base.string() + ".tmp.mp3' && mv '" + base.string() + ".tmp.mp3' '" +
                   base.string() + "'")
                      .c_str()) != 0) {
    std::exit(1);
  }
  std::vector<AlbumFile> files;
  for (int i = 1; i <= 12; ++i) {
    const std::string name = (i < 10 ? "0" : "") + std::to_string(i) + " New song.mp3";
    const fs::path path = dir / name;
    if (!fs::exists(path) && std::system(("ffmpeg -v error -y -i '" + base.string() +
                                          "' -c copy -metadata title='Song " + std::to_string(i) +
                                          "' -metadata artist='New Artist' -metadata album='New "
                                          "Album' -metadata track=" +
                                          std::to_string(i) + " '" + path.string() + "'")
                                             .c_str()) != 0) {
      std::exit(1);
    }
    files.push_back({name, readAll(path)});
  }
  return files;
}

long slabBytes(const std::string& cache) {
  std::ifstream in("/proc/slabinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    long active = 0, total = 0, size = 0;
    if (fields >> name >> active >> total >> size && name == cache) return active * size;
  }
  return -1;
}

/** Watches held by this process's inotify instances, from /proc/self/fdinfo. */
long watchesHeld() {
  long watches = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("inotify wd:", 0) == 0) ++watches;
    }
  }
  return watches;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--songs") o.songs = std::atoi(argv[i + 1]);
    if (a == "--runs") o.runs = std::atoi(argv[i + 1]);
    if (a == "--tree") o.tree = argv[i + 1];
  }
  fs::create_directories(o.tree);
  const fs::path base = o.tree / "song.mp3";
  if (!fs::exists(base) &&
      std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.2 -ac 1 -ar "
                   "22050 -c:a libmp3lame -b:a 32k '" +
                   base.string() + "'")
                      .c_str()) != 0) {
    return 1;
  }
  const std::string song = readAll(base);
  const fs::path watched = o.tree / "watched";
  const fs::path polled = o.tree / "polled";
  const auto made = Clock::now();
  ensureTree(watched, o.songs, song);
  ensureTree(polled, o.songs, song);
  std::printf("trees of %d songs (%zu bytes each) ready in %.1f s\n", o.songs, song.size(),
              std::chrono::duration<double>(Clock::now() - made).count());

  // The writes of the cache file are left out of the update's figure (they come 10 s after a
  // burst in the server) and measured on their own below.
  ChangeWatchOptions notify;
  notify.saveDelay = 24h;
  ChangeWatchOptions pollOnly = notify;
  pollOnly.notifications = false;
  Library a(o.tree / "watched.json", 20s, notify);
  Library b(o.tree / "polled.json", 20s, pollOnly);
  auto started = Clock::now();
  a.Scan(watched.string());
  a.waitIdle(3600s);
  std::printf("first scan of %zu songs: %.1f s\n", count(a),
              std::chrono::duration<double>(Clock::now() - started).count());
  a.saveCache();
  fs::copy_file(o.tree / "watched.json", o.tree / "polled.json",
                fs::copy_options::overwrite_existing);
  b.loadCache();
  b.Scan(polled.string());  // reuses every record of the cache
  b.waitIdle(3600s);
  const std::size_t songs = count(a);
  if (count(b) != songs) {
    std::fprintf(stderr, "the trees differ: %zu and %zu songs\n", songs, count(b));
    return 1;
  }

  const long heapBefore = static_cast<long>(mallinfo2().uordblks);
  const long slabBefore = slabBytes("inotify_inode_mark");
  started = Clock::now();
  a.watch();
  const double armSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  const long heapAfter = static_cast<long>(mallinfo2().uordblks);
  const long slabAfter = slabBytes("inotify_inode_mark");
  const long watches = watchesHeld();
  if (a.Stats().Watch != kWatchChanges) {
    std::fprintf(stderr, "not watching: %s\n", a.Stats().WatchNote.c_str());
    return 1;
  }

  const std::vector<AlbumFile> album = makeAlbum(o.tree / "album");
  std::vector<double> addLatency, addCpu, readCpu, delLatency, delCpu, rescanTime, rescanCpu,
      rescanDelTime, rescanDelCpu, addLastCpu, delLastCpu;
  for (int run = 0; run < o.runs; ++run) {
    const std::string name = "New album " + std::to_string(run);
    // Notifications: copy in, wait for the list.
    {
      const fs::path to = watched / "Artist 0" / name;
      OtherThreadsCpu cpu;
      const auto closed = copyAlbum(album, to);
      addLatency.push_back(waitForCount(a, songs + 12, closed));
      addCpu.push_back(cpu.elapsed());
      // The reference: reading those 12 files, nothing else.
      const double self = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      FolderArtCache art;
      for (const AlbumFile& file : album) {
        const fs::path full = to / file.name;
        const TrackInfo t = readTrack(full.string(), "Artist 0/" + name + "/" + file.name, ".mp3",
                                      static_cast<std::int64_t>(fs::file_size(full)), 0, &art);
        if (t.Rel.empty()) return 1;
      }
      readCpu.push_back(cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - self);
      OtherThreadsCpu delCpuStart;
      fs::remove_all(to);
      delLatency.push_back(waitForCount(a, songs, Clock::now()));
      delCpu.push_back(delCpuStart.elapsed());
      // The same album where it sorts after every song: the other end of the list.
      const fs::path last = watched / "Zz Artist" / name;
      OtherThreadsCpu lastCpu;
      copyAlbum(album, last);
      waitForCount(a, songs + 12, Clock::now());
      addLastCpu.push_back(lastCpu.elapsed());
      OtherThreadsCpu lastDelCpu;
      fs::remove_all(last.parent_path());
      waitForCount(a, songs, Clock::now());
      delLastCpu.push_back(lastDelCpu.elapsed());
    }
    // Today: the same copy into the polled tree, found by a rescan.
    {
      const fs::path to = polled / "Artist 0" / name;
      copyAlbum(album, to);
      OtherThreadsCpu cpu;
      const auto scanStart = Clock::now();
      b.Scan(polled.string());
      rescanTime.push_back(waitForCount(b, songs + 12, scanStart));
      b.waitIdle(3600s);
      rescanCpu.push_back(cpu.elapsed());
      fs::remove_all(to);
      OtherThreadsCpu delCpuStart;
      const auto delStart = Clock::now();
      b.Scan(polled.string());
      rescanDelTime.push_back(waitForCount(b, songs, delStart));
      b.waitIdle(3600s);
      rescanDelCpu.push_back(delCpuStart.elapsed());
    }
  }
  OtherThreadsCpu saveCpu;
  const double saveSelf = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  a.saveCache();
  const double saveSeconds = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - saveSelf + saveCpu.elapsed();

  const auto ms = [](double s) { return s * 1000; };
  std::printf("\n%zu songs, %ld folders watched (set up in %.0f ms), median of %d runs\n", songs,
              watches, ms(armSeconds), o.runs);
  std::printf("%-44s %12s %12s\n", "", "wall", "CPU");
  std::printf("%-44s %9.0f ms %9.1f ms\n", "album of 12 copied in, notifications",
              ms(median(addLatency)), ms(median(addCpu)));
  std::printf("%-44s %12s %9.1f ms\n", "  reading those 12 files alone", "", ms(median(readCpu)));
  std::printf("%-44s %9.0f ms %9.1f ms\n", "album folder deleted, notifications",
              ms(median(delLatency)), ms(median(delCpu)));
  std::printf("%-44s %12s %9.1f ms\n", "  the same, sorted after every song", "",
              ms(median(addLastCpu)));
  std::printf("%-44s %12s %9.1f ms\n", "  and deleted again", "", ms(median(delLastCpu)));
  std::printf("%-44s %9.0f ms %9.1f ms\n", "album of 12 copied in, rescan (today)",
              ms(median(rescanTime)), ms(median(rescanCpu)));
  std::printf("%-44s %9.0f ms %9.1f ms\n", "album folder deleted, rescan (today)",
              ms(median(rescanDelTime)), ms(median(rescanDelCpu)));
  std::printf("%-44s %9.0f ms %9.1f ms\n", "cache file written after an update", 0.0,
              ms(saveSeconds));
  std::printf("\nupdate CPU / reading the 12 files: %.1fx; rescan CPU / update CPU: %.0fx\n",
              median(addCpu) / median(readCpu), median(rescanCpu) / median(addCpu));
  std::printf(
      "today a copied album waits for the Rescan button, or for the scan after the 20-second\n"
      "check in the fallback: up to 20 s (10 s on average) plus the rescan above\n");
  std::printf("memory of the watches: %.0f bytes per folder on the heap",
              static_cast<double>(heapAfter - heapBefore) / static_cast<double>(watches));
  if (slabBefore >= 0 && slabAfter >= 0) {
    std::printf(", %.0f bytes per folder in the kernel's inotify marks (slab)\n",
                static_cast<double>(slabAfter - slabBefore) / static_cast<double>(watches));
  } else {
    std::printf("; the kernel's share can't be read here (/proc/slabinfo)\n");
  }
  return 0;
}
