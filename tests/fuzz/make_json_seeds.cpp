// Writes the seeds of the JSON target with the program's own writers, so that they hold exactly
// the names and shapes the program reads back: the library cache file (library.json) as the
// library saves it, and the settings file (config.json) as the server saves it. Hand-written
// documents drift from the writers; these can't. Usage: make_json_seeds OUTPUT_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "library/library_impl.hpp"
#include "tests/fuzz/sample_tracks.hpp"

namespace {

bool write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_json_seeds: can't write %s\n", path.c_str());
    return false;
  }
  return true;
}

lumaro::ZonedTime at(const char* text) {
  auto time = lumaro::ZonedTime::parseRfc3339(text);
  if (!time) std::abort();
  return time.value();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumaro;
  if (argc != 2) {
    std::fputs("usage: make_json_seeds OUTPUT_DIR\n", stderr);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);

  const auto records = std::make_shared<const std::vector<TrackInfo>>(fuzz::sampleTracks());
  const TrackList tracks(records);
  const auto one = std::make_shared<const std::vector<TrackInfo>>(1, records->front());

  Config paired;
  paired.ServerName = "Den \"PC\" Ü";
  paired.MusicDir = "/home/user/Music";
  paired.RelayURL = "https://relay.example/lumaro/api";
  paired.PrivateKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  paired.PairedAppsNull = false;
  paired.PairedApps = {
      {"a3nFfmoJUjkoLASBjpYRLz8DpAAbqXpWTCOFKj8epfw=", "Pixel", at("2026-01-02T03:04:05Z")},
      {"zswVB9wd3XKVlRwpCIjwla25BE0bc9aW5t8GXWg71Pw=", "Tablet", at("2025-12-31T23:59:59+01:00")}};
  paired.StunServers = std::vector<std::string>{"stun:stun.example:3478", "stun:[::1]:19302"};
  Config fresh;
  fresh.ServerName = "My Music PC";
  fresh.PrivateKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  Config noStun = paired;
  noStun.StunServers = std::vector<std::string>{};
  noStun.PairedApps.clear();

  const bool ok =
      write(out / "cache.json", encodeCache("/home/user/Music", tracks)) &&
      write(out / "cache_one.json", encodeCache("C:\\Users\\Ü\\Music", TrackList(one))) &&
      write(out / "cache_empty.json", encodeCache("/music", nullptr)) &&
      write(out / "config.json", paired.toJson()) &&
      write(out / "config_fresh.json", fresh.toJson()) &&
      write(out / "config_no_stun.json", noStun.toJson());
  return ok ? 0 : 1;
}
