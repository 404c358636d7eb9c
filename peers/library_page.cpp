#include "peers/library_page.hpp"

#include <libdeflate.h>

#include <charconv>

#include "base/json_writer.hpp"

namespace lumaro {

namespace {

void appendNumber(ByteBuffer& out, std::int64_t value) {
  char* p = out.room(20);
  out.commit(std::to_chars(p, p + 20, value).ptr);
}

}  // namespace

PageBounds pageBounds(const LibrarySnapshot& snapshot, std::int64_t offset, std::int64_t limit) {
  PageBounds page;
  page.total = snapshot.tracks ? static_cast<std::int64_t>(snapshot.tracks->size()) : 0;
  page.offset = (offset < 0 || offset > page.total) ? page.total : offset;
  page.end = (limit <= 0 || limit > page.total - page.offset) ? page.total : page.offset + limit;
  return page;
}

void writeLibraryPage(ByteBuffer& out, const LibrarySnapshot& snapshot, const PageBounds& page) {
  out.clear();
  // Room for the usual page at once: growing step by step would copy the text and touch new
  // pages at every step, and a page fault costs as much as writing several kilobytes here.
  out.reserve(static_cast<std::size_t>(page.end - page.offset) * 256 + 256);
  out.append(R"({"offset":)");
  appendNumber(out, page.offset);
  out.append(R"(,"total":)");
  appendNumber(out, page.total);
  out.append(R"(,"tracks":)");
  if (!snapshot.tracks) {
    out.append("null");
  } else {
    out.append("[");
    const TrackTable& tracks = *snapshot.tracks;
    for (std::int64_t i = page.offset; i < page.end; ++i) {
      if (i > page.offset) out.append(",");
      appendTrackJson(out, tracks[static_cast<std::size_t>(i)], TrackJsonForm::kList);
    }
    out.append("]");
  }
  std::string tail = R"(,"version":)";
  appendJsonString(tail, snapshot.version);
  tail += "}\n";
  out.append(tail);
}

LibraryPage buildLibraryPage(const LibrarySnapshot& snapshot, std::int64_t offset,
                             std::int64_t limit) {
  LibraryPage page;
  static_cast<PageBounds&>(page) = pageBounds(snapshot, offset, limit);
  ByteBuffer json;
  writeLibraryPage(json, snapshot, page);
  page.json.assign(json.view());
  return page;
}

GzipCompressor::GzipCompressor() : compressor_(libdeflate_alloc_compressor(1)) {}

GzipCompressor::~GzipCompressor() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

bool GzipCompressor::compress(std::string_view data, ByteBuffer& out) {
  out.clear();
  if (compressor_ == nullptr) return false;
  // The bound is about the size of the input and the result a fraction of it; the part of the
  // buffer that is never written is never touched either.
  const std::size_t bound = libdeflate_gzip_compress_bound(compressor_, data.size());
  char* p = out.room(bound);
  const std::size_t size =
      libdeflate_gzip_compress(compressor_, data.data(), data.size(), p, bound);
  out.commit(p + size);
  return size > 0;
}

std::string gzipFastest(std::string_view data) {
  GzipCompressor compressor;
  ByteBuffer out;
  if (!compressor.compress(data, out)) return {};
  return std::string(out.view());
}

}  // namespace lumaro
