// The library's benchmarks, each measured side by side with its reference in the same run:
//
//   cold scan        vs  the floor (walk, read the first 64 KiB and last 128 bytes of each file)
//                    and TagLib alone (walk, tags of every file with 6 threads, nothing else)
//   unchanged rescan vs  a plain walk that stats every file
//   start-up from a cache of N songs  vs  simdjson parsing the same file
//   resident bytes per loaded song    vs  the song's record size in the cache file
//   peak resident bytes during a rescan of those N songs (one file changed, so a new list is
//   built from the old one)  vs  the steady state; over a tree of empty sparse files whose
//   paths, sizes and times are the cached ones
//
// The tree stays in the page cache between runs (nothing here drops caches on a shared
// machine), so "cold" means a library without a cache, not a cold disk. Each figure is the
// median of --runs runs.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <simdjson.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "bench_tree.hpp"
#include "library/library.hpp"
#include "library/library_impl.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int files = 10000;
  int songs = 100000;
  int runs = 3;
  fs::path tree = fs::temp_directory_path() / "lumaro-bench-tree";
  /** Only the rescan loop (for profiling it). */
  bool rescanOnly = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timeRuns(int runs, const std::function<void()>& body) {
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return median(seconds);
}

/** Every file of the tree (plain recursive readdir, no hidden folders), optionally stat'ed. */
void walk(const std::string& dir, std::vector<std::string>* out, bool statEach, long& count) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = dir + "/" + e->d_name;
    if (e->d_type == DT_DIR) {
      walk(path, out, statEach, count);
      continue;
    }
    if (statEach) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) ++count;
    }
    if (out != nullptr) out->push_back(path);
  }
  ::closedir(d);
}

bool isAudio(const std::string& path) {
  return lumaro::isAudioExt(lumaro::lowerExtension(path.substr(path.rfind('/') + 1)));
}

void inParallel(const std::vector<std::string>& paths,
                const std::function<void(const std::string&)>& fn) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < paths.size();)
        fn(paths[i]);
    });
  }
  for (auto& t : threads)
    t.join();
}

std::atomic<long> sink{0};

/** Bytes this process has read with read calls so far (rchar of /proc/self/io): the bytes a
 *  measure asked of the files, whether the page cache or the disk gave them. */
double bytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string name;
  double value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

/** The bytes of the files of the tree. */
double treeBytes(const fs::path& root) {
  double total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file(ec)) total += static_cast<double>(e.file_size(ec));
  }
  return total;
}

void floorRead(const std::string& root) {
  std::vector<std::string> paths;
  long ignored = 0;
  walk(root, &paths, false, ignored);
  std::erase_if(paths, [](const std::string& p) { return !isAudio(p); });
  inParallel(paths, [](const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    static thread_local std::vector<char> buffer(65536);
    struct stat st {};
    ::fstat(fd, &st);
    long n = ::pread(fd, buffer.data(), buffer.size(), 0);
    if (st.st_size > 128) n += ::pread(fd, buffer.data(), 128, st.st_size - 128);
    sink += n;
    ::close(fd);
  });
}

void taglibAlone(const std::string& root) {
  std::vector<std::string> paths;
  long ignored = 0;
  walk(root, &paths, false, ignored);
  std::erase_if(paths, [](const std::string& p) { return !isAudio(p); });
  inParallel(paths, [](const std::string& p) {
    TagLib::FileRef ref(p.c_str(), false);
    if (!ref.isNull() && ref.tag() != nullptr) {
      sink += static_cast<long>(ref.tag()->title().size() + ref.tag()->artist().size() +
                                ref.tag()->album().size() + ref.tag()->track());
    }
  });
}

long residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

long peakResidentBytes() {
  long kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    }
    std::fclose(f);
  }
  return kb * 1024;
}

/** Starts a new peak: the kernel sets the peak to the resident size now. */
void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

/** `songs` realistic records, sorted by relative path as the library keeps them. */
std::shared_ptr<std::vector<lumaro::TrackInfo>> cacheRecords(int songs) {
  auto list = std::make_shared<std::vector<lumaro::TrackInfo>>();
  list->reserve(songs);
  for (int i = 0; i < songs; ++i) {
    lumaro::TrackInfo t;
    const int album = i / 12, artist = album / 6;
    t.Folder = "Artist Name " + std::to_string(artist) + "/Album Title " + std::to_string(album);
    t.Rel = t.Folder + "/" + std::to_string(i % 12 + 1) + " Song Title Number " +
            std::to_string(i) + ".mp3";
    t.ID = lumaro::trackID(t.Rel);
    t.Title = "Song Title Number " + std::to_string(i);
    t.Artist = "Artist Name " + std::to_string(artist);
    t.Album = "Album Title " + std::to_string(album);
    t.Genre = i % 3 == 0 ? "Rock" : "";
    t.Track = i % 12 + 1;
    t.Year = 1970 + artist % 50;
    t.DurationMs = 180000 + i % 120000;
    t.Size = 4000000 + i;
    t.Ext = ".mp3";
    t.Art = i % 2 == 0;
    t.Tagged = true;
    t.ModTime = 1600000000 + i;
    list->push_back(std::move(t));
  }
  // The library writes its cache in list order, sorted by relative path.
  std::sort(list->begin(), list->end(),
            [](const lumaro::TrackInfo& a, const lumaro::TrackInfo& b) { return a.Rel < b.Rel; });
  return list;
}

/** A cache file of those records for the music folder `root`. */
void writeCache(const fs::path& path, const fs::path& root, int songs) {
  const std::string doc = lumaro::encodeCache(root.string(), cacheRecords(songs));
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(doc.data(), 1, doc.size(), f);
  std::fclose(f);
}

/** Under `root`, an empty sparse file for each of the records, with its size and time, unless
 *  a previous run left a complete tree. */
bool ensureSparseTree(const fs::path& root, int songs) {
  const fs::path marker = root / (".complete-" + std::to_string(songs));
  if (fs::exists(marker)) return true;
  std::error_code ec;
  fs::remove_all(root, ec);
  std::string lastFolder;
  const auto records = cacheRecords(songs);
  for (const lumaro::TrackInfo& t : *records) {
    if (t.Folder != lastFolder) {
      fs::create_directories(root / t.Folder);
      lastFolder = t.Folder;
    }
    const fs::path path = root / t.Rel;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, t.Size) != 0) return false;
    const timespec times[2] = {{t.ModTime, 0}, {t.ModTime, 0}};
    ::futimens(fd, times);
    ::close(fd);
  }
  std::ofstream(marker) << songs;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--files") o.files = std::atoi(argv[i + 1]);
    if (flag == "--songs") o.songs = std::atoi(argv[i + 1]);
    if (flag == "--runs") o.runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--tree") o.tree = argv[i + 1];
    if (flag == "--only" && std::string(argv[i + 1]) == "rescan") o.rescanOnly = true;
  }
  const fs::path work = fs::temp_directory_path() / ("lumaro-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  if (o.rescanOnly) {
    lumaro::Library library(work / "profile.json");
    library.Scan(o.tree.string());
    library.waitIdle(600s);
    const double seconds = timeRuns(o.runs, [&] {
      library.Scan(o.tree.string());
      library.waitIdle(600s);
    });
    std::printf("rescan with the cache write: %.4f s\n", seconds);
    fs::remove_all(work);
    return 0;
  }

  // Start-up and memory first, while the heap is fresh.
  const fs::path cachePath = work / "library.json";
  const fs::path sparse =
      fs::temp_directory_path() / ("lumaro-bench-sparse-" + std::to_string(o.songs));
  if (!ensureSparseTree(sparse, o.songs)) {
    std::fprintf(stderr, "couldn't make the tree of sparse files under %s\n", sparse.c_str());
    return 1;
  }
  writeCache(cachePath, sparse, o.songs);
  const double recordBytes = static_cast<double>(fs::file_size(cachePath)) / o.songs;
  malloc_trim(0);
  const long before = residentBytes();
  double bytesPerSong = 0, tableBytesPerSong = 0, peakUnchanged = 0, peakChanged = 0;
  double steady = 0;
  {
    lumaro::Library library(cachePath);
    library.loadCache();
    malloc_trim(0);
    steady = static_cast<double>(residentBytes() - before);
    bytesPerSong = steady / o.songs;
    if (library.Stats().Files != o.songs) std::fprintf(stderr, "cache not loaded\n");
    tableBytesPerSong = static_cast<double>(library.Snapshot().tracks->memoryBytes()) / o.songs;

    // A rescan that finds every file unchanged, then one that finds one file changed.
    resetPeak();
    library.Scan(sparse.string());
    library.waitIdle(600s);
    peakUnchanged = static_cast<double>(peakResidentBytes() - before);
    std::string changedRel;
    std::int64_t changedTime = 0;
    {
      const lumaro::TrackList list = library.Snapshot().tracks;
      const lumaro::TrackView changed = (*list)[static_cast<std::size_t>(o.songs / 2)];
      changedRel = changed.rel().str();
      changedTime = changed.modTime();
    }
    const fs::path changedPath = sparse / changedRel;
    const auto setTime = [&](std::int64_t seconds) {
      const timespec times[2] = {{seconds, 0}, {seconds, 0}};
      ::utimensat(AT_FDCWD, changedPath.c_str(), times, 0);
    };
    setTime(changedTime + 1);
    malloc_trim(0);
    resetPeak();
    library.Scan(sparse.string());
    library.waitIdle(600s);
    peakChanged = static_cast<double>(peakResidentBytes() - before);
    setTime(changedTime);  // as the cache has it, for the next run
  }
  // Each round runs a measure and its reference back to back, so that the load of a shared
  // machine hits both alike; the ratios are medians of the per-round ratios.
  const auto seconds = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };
  std::vector<double> startups, parses, startupRatios;
  for (int i = 0; i < o.runs; ++i) {
    auto start = Clock::now();
    {
      simdjson::padded_string text;
      simdjson::dom::parser parser;
      simdjson::dom::element doc;
      if (!simdjson::padded_string::load(cachePath.string()).get(text) &&
          !parser.parse(text).get(doc)) {
        sink += 1;
      }
    }
    parses.push_back(seconds(start));
    // From an empty library to the cached songs being published; freeing them afterwards is
    // not part of the start-up.
    lumaro::Library library(cachePath);
    start = Clock::now();
    library.loadCache();
    startups.push_back(seconds(start));
    startupRatios.push_back(startups.back() / parses.back());
  }

  if (!lumaro::bench::ensureTree(o.tree, o.files)) return 1;
  const std::string root = o.tree.string();
  long statCount = 0;
  long songsFound = 0;
  std::vector<double> floors, taglibs, colds, coldRatios, taglibRatios;
  std::vector<double> floorBytes, taglibBytes, coldBytes;
  for (int i = 0; i < o.runs; ++i) {
    double read = bytesReadSoFar();
    auto start = Clock::now();
    floorRead(root);
    floors.push_back(seconds(start));
    floorBytes.push_back(bytesReadSoFar() - read);
    read = bytesReadSoFar();
    start = Clock::now();
    taglibAlone(root);
    taglibs.push_back(seconds(start));
    taglibBytes.push_back(bytesReadSoFar() - read);
    lumaro::Library library(work / ("cold" + std::to_string(i) + ".json"));
    read = bytesReadSoFar();
    start = Clock::now();
    library.Scan(root);
    library.waitIdle(600s);
    colds.push_back(seconds(start));
    coldBytes.push_back(bytesReadSoFar() - read);
    songsFound = library.Stats().Files;
    coldRatios.push_back(colds.back() / taglibs.back());
    taglibRatios.push_back(taglibs.back() / floors.back());
  }

  lumaro::Library warm(work / "warm.json");
  warm.Scan(root);
  warm.waitIdle(600s);
  // Until the unchanged list is published, and until the task ends (the cache file is written
  // and flushed to the disk).
  std::vector<double> walks, published, ended, rescanRatios;
  for (int i = 0; i < o.runs; ++i) {
    auto start = Clock::now();
    statCount = 0;
    walk(root, nullptr, true, statCount);
    walks.push_back(seconds(start));
    start = Clock::now();
    warm.Scan(root);
    warm.waitScanned(600s);
    published.push_back(seconds(start));
    warm.waitIdle(600s);
    ended.push_back(seconds(start));
    rescanRatios.push_back(published.back() / walks.back());
  }
  const double startup = median(startups);
  const double simdjsonParse = median(parses);
  const double floorTime = median(floors);
  const double taglibTime = median(taglibs);
  const double coldScan = median(colds);
  const double statWalk = median(walks);
  const double rescan = median(published);
  const double rescanWithSave = median(ended);

  std::printf(
      "library benchmark: %ld songs in the tree (%ld files stat'ed), %d songs in the cache, median "
      "of %d runs\n\n",
      songsFound, statCount, o.songs, o.runs);
  std::printf("%-44s %10s %12s %8s\n", "measure", "seconds", "files/s", "ratio");
  const auto row = [&](const char* name, double s, double files, double ratio) {
    std::printf("%-44s %10.4f %12.0f %8.2f\n", name, s, files / s, ratio);
  };
  row("floor: walk + 64 KiB head + 128 B tail (6 thr)", floorTime, songsFound,
      floorTime / floorTime);
  row("TagLib alone, 6 threads", taglibTime, songsFound, taglibTime / floorTime);
  row("cold scan (Library::Scan, no cache)", coldScan, songsFound, coldScan / floorTime);
  std::printf(
      "  bytes read (MB; the tree holds %.0f MB): floor %.0f, TagLib alone %.0f, cold scan "
      "%.0f\n",
      treeBytes(o.tree) / 1e6, median(floorBytes) / 1e6, median(taglibBytes) / 1e6,
      median(coldBytes) / 1e6);
  std::printf(
      "  cold scan / TagLib alone, median of rounds: %.2fx (goal: no slower than before)\n\n",
      median(coldRatios));
  row("plain stat walk", statWalk, statCount, 1.0);
  row("rescan, nothing changed, until published", rescan, songsFound, rescan / statWalk);
  row("rescan incl. cache write + fsync", rescanWithSave, songsFound, rescanWithSave / statWalk);
  std::printf("  rescan / stat walk, median of rounds: %.2fx (goal: no slower than before)\n\n",
              median(rescanRatios));
  row("simdjson DOM parse of the cache", simdjsonParse, o.songs, 1.0);
  row("start-up: loadCache until published", startup, o.songs, startup / simdjsonParse);
  std::printf("  start-up / simdjson, median of rounds: %.2fx (goal <= 1.3x)\n\n",
              median(startupRatios));
  std::printf(
      "memory: %.0f resident bytes per song (the table itself: %.0f); cache record %.0f bytes; "
      "ratio %.2f (goal <= 0.6)\n",
      bytesPerSong, tableBytesPerSong, recordBytes, bytesPerSong / recordBytes);
  std::printf(
      "peak during a rescan: %.1f MB with nothing changed, %.1f MB with one song changed, "
      "against %.1f MB steady: %.2fx (goal <= 2x)\n",
      peakUnchanged / 1e6, peakChanged / 1e6, steady / 1e6, peakChanged / steady);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
