// The "library" answer for 50,000 songs: building the page and compressing it, against
// libdeflate compressing the same bytes alone. Goal: within 1.5 times the compression alone.
#include <benchmark/benchmark.h>

#include "peers/library_page.hpp"

namespace lumaro {
namespace {

LibrarySnapshot fiftyThousandSongs() {
  auto tracks = std::make_shared<std::vector<TrackInfo>>();
  tracks->reserve(50'000);
  const char* genres[] = {"Rock", "Jazz", "Pop", "Classical", ""};
  for (std::int64_t i = 0; i < 50'000; ++i) {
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
    t.Tagged = true;
    tracks->push_back(std::move(t));
  }
  return {tracks, "0123456789abcdef"};
}

const LibrarySnapshot& snapshot() {
  static const LibrarySnapshot s = fiftyThousandSongs();
  return s;
}

void BM_LibraryPageBuildAndCompress(benchmark::State& state) {
  std::size_t compressed = 0;
  for (auto _ : state) {
    const LibraryPage page = buildLibraryPage(snapshot(), 0, 0);
    compressed = gzipFastest(page.json).size();
    benchmark::DoNotOptimize(compressed);
  }
  state.counters["compressed_KB"] = static_cast<double>(compressed) / 1024;
}
BENCHMARK(BM_LibraryPageBuildAndCompress)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_LibdeflateAlone(benchmark::State& state) {
  const std::string json = buildLibraryPage(snapshot(), 0, 0).json;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gzipFastest(json).size());
  }
  state.counters["json_KB"] = static_cast<double>(json.size()) / 1024;
}
BENCHMARK(BM_LibdeflateAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace lumaro

BENCHMARK_MAIN();
