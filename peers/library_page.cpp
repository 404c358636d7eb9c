#include "peers/library_page.hpp"

#include <libdeflate.h>

#include <memory>

#include "base/json_writer.hpp"

namespace lumaro {

LibraryPage buildLibraryPage(const LibrarySnapshot& snapshot, std::int64_t offset,
                             std::int64_t limit) {
  LibraryPage page;
  const std::vector<TrackInfo>* tracks = snapshot.tracks.get();
  page.total = tracks ? static_cast<std::int64_t>(tracks->size()) : 0;
  page.offset = (offset < 0 || offset > page.total) ? page.total : offset;
  page.end = (limit <= 0 || limit > page.total - page.offset) ? page.total : page.offset + limit;

  JsonWriter w;
  // About 200 bytes a song; growing the text step by step costs more than the guess.
  w.reserve(static_cast<std::size_t>(page.end - page.offset) * 256 + 128);
  w.beginObject().member("offset", page.offset).member("total", page.total);
  w.key("tracks");
  if (tracks == nullptr) {
    w.nullValue();
  } else {
    w.beginArray();
    for (std::int64_t i = page.offset; i < page.end; ++i)
      writeJson(w, (*tracks)[static_cast<std::size_t>(i)]);
    w.endArray();
  }
  w.member("version", snapshot.version).endObject();
  page.json = w.take();
  page.json.push_back('\n');
  return page;
}

std::string gzipFastest(std::string_view data) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(1), &libdeflate_free_compressor);
  if (!compressor) return {};
  // The bound is about the size of the input, the result a fraction of it: compress into an
  // uninitialised buffer and keep only what was written, rather than zeroing the whole bound.
  const std::size_t bound = libdeflate_gzip_compress_bound(compressor.get(), data.size());
  std::unique_ptr<char[]> buffer(new char[bound]);
  const std::size_t size =
      libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), buffer.get(), bound);
  return std::string(buffer.get(), size);
}

}  // namespace lumaro
