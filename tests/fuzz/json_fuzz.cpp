// The JSON documents that come from outside, on arbitrary bytes: the settings file, the library
// cache file and the request bodies of the setup page (read as their first JSON value). A crash,
// a sanitizer report, a hang or unbounded memory is a find; errors are the expected outcome.
// The cache file goes through both of its parsers: the table the server loads at start-up
// (parseCacheTable, the same reader as Library::loadCache) and the plain records; they read by
// the same rules, so they must agree on what they accept and on what they read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config.hpp"
#include "base/json_reader.hpp"
#include "library/library_impl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  lumaro::Config cfg;
  if (lumaro::decodeConfig(text, cfg).ok()) {
    (void)cfg.key();
    (void)cfg.toJson();
  }
  const auto records = lumaro::parseCache(text);
  const auto table = lumaro::parseCacheTable(text);
  if (records.ok() != table.ok()) std::abort();
  if (table.ok()) {
    const lumaro::TrackTable& tracks = table.value().tracks;
    if (table.value().root != records.value().root) std::abort();
    if (tracks.size() != records.value().tracks.size()) std::abort();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      const lumaro::TrackView song(&tracks, i);
      (void)song.id();
      (void)song.rel();
    }
  }
  if (auto value = lumaro::parseFirstJsonValue(text); value.ok()) {
    lumaro::JsonFields fields(value.value());
    std::string code;
    std::optional<std::string> name;
    bool enabled = false;
    fields.text("code", code).optionalText("server_name", name).boolean("enabled", enabled);
  }
  return 0;
}
