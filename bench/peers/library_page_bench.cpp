// The "library" answer for 50,000 songs, side by side in one run, each round interleaved:
//
//   first answer of a new list version (page built into the kept buffers and gzipped)
//                          vs  libdeflate alone compressing the same JSON bytes (goal <= 1.5x)
//   repeated request of the same version  vs  the first answer (goal >= 20x faster)
//   first answer of a fresh page cache (new buffers: their pages are faulted in)
//   the former way: TrackInfo records through the generic JSON writer, a fresh gzip buffer, and
//                   the copies between them
//
// and the parts of a first answer: JSON writing, compression, copying the compressed bytes out,
// and the page faults of fresh buffers (the fresh build minus the kept-buffer build, with the
// faults counted). Times are CPU seconds of this thread (the machine is shared), medians of the
// rounds; ratios are medians of the per-round ratios.
//
//   peers_library_page_bench [--songs N] [--rounds N]
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "peers/library_page.hpp"
#include "peers/library_page_cache.hpp"

namespace lumaro {
namespace {

std::vector<TrackInfo> records(std::int64_t songs) {
  std::vector<TrackInfo> tracks;
  tracks.reserve(static_cast<std::size_t>(songs));
  const char* genres[] = {"Rock", "Jazz", "Pop", "Classical", ""};
  for (std::int64_t i = 0; i < songs; ++i) {
    TrackInfo t;
    char id[25];
    std::snprintf(id, sizeof id, "%024llx", static_cast<unsigned long long>(i) * 2654435761u);
    t.ID = id;
    const std::int64_t album = i / 12, artist = album / 5;
    t.Title = "Song number " + std::to_string(i) + " of the collection";
    t.Artist = "Artist " + std::to_string(artist);
    t.Album = "Album " + std::to_string(album);
    t.AlbumArtist = i % 7 == 0 ? "" : t.Artist;
    t.Genre = genres[i % 5];
    t.Track = i % 12 + 1;
    t.Disc = 1;
    t.Year = 1960 + album % 60;
    t.DurationMs = 120'000 + (i * 7919) % 240'000;
    t.Size = 3'000'000 + (i * 104729) % 9'000'000;
    t.Ext = i % 3 == 0 ? ".flac" : ".mp3";
    t.Art = i % 4 != 0;
    t.Folder = t.Artist + "/" + t.Album;
    t.Rel = t.Folder + "/" + std::to_string(i % 12 + 1) + " " + t.Title + t.Ext;
    t.Tagged = true;
    tracks.push_back(std::move(t));
  }
  return tracks;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

double timed(const std::function<void()>& body) {
  const double start = cpuSeconds();
  body();
  return cpuSeconds() - start;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/** The answer as it was built before the packed table: records through the generic writer,
 *  the text taken and given its line feed, compressed into a fresh buffer and copied out. */
std::string formerAnswer(const std::vector<TrackInfo>& tracks, const std::string& version) {
  JsonWriter w;
  w.reserve(tracks.size() * 256 + 128);
  w.beginObject()
      .member("offset", std::int64_t{0})
      .member("total", static_cast<std::int64_t>(tracks.size()));
  w.key("tracks").beginArray();
  for (const TrackInfo& t : tracks)
    writeJson(w, t);
  w.endArray().member("version", version).endObject();
  std::string json = w.take();
  json.push_back('\n');
  return gzipFastest(json);
}

}  // namespace
}  // namespace lumaro

int main(int argc, char** argv) {
  using namespace lumaro;
  std::int64_t songs = 50'000;
  int rounds = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--songs") songs = std::atoll(argv[i + 1]);
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  // Large blocks always from fresh mappings, as in a server whose last large page was built
  // long ago: otherwise glibc raises its mapping threshold after the first free and serves the
  // next "fresh" buffer from memory already faulted in.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const std::vector<TrackInfo> plain = records(songs);
  const TrackList list = std::make_shared<const std::vector<TrackInfo>>(plain);

  LibraryPageCache cache;
  GzipCompressor compressor;
  ByteBuffer json, compressed;
  std::vector<double> firsts, repeats, alones, fresh, former, writing, compressing, copying;
  std::vector<double> firstRatios, repeatRatios, formerRatios;
  long freshFaults = 0, keptFaults = 0;
  std::size_t jsonBytes = 0, gzipBytes = 0;
  for (int round = 0; round < rounds + 1; ++round) {
    // Each round is a new version of the same songs, as after a rescan.
    const LibrarySnapshot snapshot{list, "version" + std::to_string(round)};
    const PageBounds page = pageBounds(snapshot, 0, 0);

    long faults = minorFaults();
    LibraryPageCache::Page answer;
    const double first = timed([&] { answer = cache.get(snapshot, 0, 0); });
    keptFaults = minorFaults() - faults;
    const double repeat = timed([&] { answer = cache.get(snapshot, 0, 0); });

    const double write = timed([&] { writeLibraryPage(json, snapshot, page); });
    const double alone = timed([&] { compressor.compress(json.view(), compressed); });
    std::shared_ptr<const std::string> copy;
    const double copied =
        timed([&] { copy = std::make_shared<const std::string>(compressed.view()); });
    jsonBytes = json.size();
    gzipBytes = copy->size();

    faults = minorFaults();
    const double freshFirst = timed([&] {
      LibraryPageCache newCache;
      answer = newCache.get(snapshot, 0, 0);
    });
    freshFaults = minorFaults() - faults;
    const double formerFirst = timed([&] { (void)formerAnswer(plain, snapshot.version); });

    if (round == 0) continue;  // warming up
    firsts.push_back(first);
    repeats.push_back(repeat);
    alones.push_back(alone);
    fresh.push_back(freshFirst);
    former.push_back(formerFirst);
    writing.push_back(write);
    compressing.push_back(alone);
    copying.push_back(copied);
    firstRatios.push_back(first / alone);
    repeatRatios.push_back(first / std::max(repeat, 1e-9));
    formerRatios.push_back(formerFirst / alone);
  }

  const double first = median(firsts), alone = median(alones);
  std::printf(
      "library page of %lld songs: %.1f KB of JSON, %.1f KB gzipped; CPU ms, median of %d "
      "rounds\n\n",
      static_cast<long long>(songs), static_cast<double>(jsonBytes) / 1024,
      static_cast<double>(gzipBytes) / 1024, rounds);
  std::printf("%-58s %9s %8s\n", "measure", "ms", "ratio");
  const auto row = [](const char* name, double s, double ratio) {
    std::printf("%-58s %9.2f %8.2f\n", name, s * 1e3, ratio);
  };
  row("libdeflate alone on the same JSON (reference)", alone, 1.0);
  row("first answer of a new version (kept buffers)", first, first / alone);
  std::printf("  first answer / libdeflate alone, median of rounds: %.2fx (goal <= 1.5x)\n",
              median(firstRatios));
  row("repeated request of the same version", median(repeats), median(repeats) / alone);
  std::printf("  first answer / repeated request, median of rounds: %.0fx (goal >= 20x)\n",
              median(repeatRatios));
  row("first answer of a fresh page cache (new buffers)", median(fresh), median(fresh) / alone);
  row("former way (TrackInfo, JsonWriter, fresh buffers, copies)", median(former),
      median(former) / alone);
  std::printf("  former way / libdeflate alone, median of rounds: %.2fx\n\n", median(formerRatios));

  const double faultCost = std::max(0.0, median(fresh) - first);
  const double parts = median(writing) + median(compressing) + median(copying) + faultCost;
  std::printf("parts of a first answer (fresh buffers), share of their sum:\n");
  std::printf("  JSON writing       %7.2f ms  %3.0f%%\n", median(writing) * 1e3,
              100 * median(writing) / parts);
  std::printf("  compression        %7.2f ms  %3.0f%%\n", median(compressing) * 1e3,
              100 * median(compressing) / parts);
  std::printf("  copying out        %7.2f ms  %3.0f%%\n", median(copying) * 1e3,
              100 * median(copying) / parts);
  std::printf("  page faults        %7.2f ms  %3.0f%%  (%ld minor faults fresh, %ld kept)\n",
              faultCost * 1e3, 100 * faultCost / parts, freshFaults, keptFaults);
  return 0;
}
