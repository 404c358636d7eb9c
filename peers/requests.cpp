// The requests a phone makes on its data channel: "hello", "library", "read", "art" and
// "artistart" ("cancel" is the transport's own, in peers/channel.cpp).
#include <algorithm>

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/message_text.hpp"
#include "base/version.hpp"
#include "library/audio_file.hpp"
#include "peers/channel.hpp"
#include "peers/frame.hpp"
#include "peers/library_page_cache.hpp"

namespace lumaro {

void Channel::handle(const Context& ctx, const Request& r) {
  if (r.Op == "hello" || r.Op == "library" || r.Op == "artistart") {
    logf("{} asked for: {}", name_, r.Op);
  } else if (r.Op != "read" && r.Op != "art") {
    // The op is the phone's text: quoted and cut short, it can't forge or flood log lines.
    logf("{} asked for: {}", name_, quoteTextShort(r.Op));
  }
  if (r.Op == "hello") {
    hello(ctx, r);
  } else if (r.Op == "library") {
    library(ctx, r);
  } else if (r.Op == "read") {
    read(ctx, r);
  } else if (r.Op == "art" || r.Op == "artistart") {
    const bool cover = r.Op == "art";
    // Found first, read after: the cache knows the picture's file and size before any byte is
    // read, so songs that share a folder picture share one read, and the memory is set aside.
    Result<PictureLocation> found =
        cover ? source_->findArtwork(r.Track) : source_->findArtistImage(r.Artist);
    if (!found) {
      (void)fail(r.ID, found.error().message);
      return;
    }
    const PictureLocation& where = found.value();
    auto image =
        pictures_->get(where.key(), where.size, [&] { return source_->readPicture(where); });
    if (!image) {
      const std::string& why = image.error().message;
      (void)fail(r.ID, why == "busy" ? "the server is busy; try again" : why);
      return;
    }
    (void)sendAll(ctx, r.ID, *image.value());
  } else {
    (void)fail(r.ID, "unknown request " + quoteText(r.Op));
  }
}

void Channel::hello(const Context& ctx, const Request& r) {
  const LibraryStats stats = source_->stats();
  const std::string serverName = source_->serverName();
  JsonWriter w;
  w.beginObject()
      .member("library_version", stats.Version)
      .member("server_name", serverName)
      .member("songs", stats.Files)
      .member("version", kVersion)
      .endObject();
  (void)sendAll(ctx, r.ID, w.text());
}

void Channel::library(const Context& ctx, const Request& r) {
  const LibraryPageCache::Page page = pages_->get(source_->snapshot(), r.Offset, r.Limit);
  const std::string& compressed = *page.gzip;
  const auto started = Clock::now();
  const Status sent = sendAll(ctx, r.ID, compressed);
  const std::string took = formatDurationMs(Clock::now() - started);
  if (sent) {
    logf("{}: sent song list {}-{} of {} ({} KB) in {}", name_, page.offset, page.end, page.total,
         compressed.size() / 1024, took);
  } else {
    logf("{}: song list {}-{} of {} failed after {}: {}", name_, page.offset, page.end, page.total,
         took, sent.message());
  }
}

void Channel::read(const Context& ctx, const Request& r) {
  auto path = source_->songPath(r.Track);
  if (!path) {
    (void)fail(r.ID, path.error().message);
    return;
  }
  // The path was checked to lie inside the music folder; opening it without following links
  // keeps a link swapped in since then from turning the read into one of any other file.
  const std::optional<AudioFile> file = AudioFile::openResolved(path.value());
  if (!file) {
    (void)fail(r.ID, "couldn't open the song file");
    return;
  }
  const std::int64_t size = file->size();
  if (r.Start < 0 || r.Start > size) {
    (void)fail(r.ID, "position past the end of the song");
    return;
  }
  std::int64_t remaining = size - r.Start;
  if (r.Length > 0 && r.Length < remaining) remaining = r.Length;
  std::int64_t position = r.Start;
  if (remaining == 0) {
    (void)send(ctx, r.ID, kFrameLast, {});
    return;
  }
  // One buffer for the whole range: the song is never held in memory as a whole.
  char buffer[kFramePayloadSize];
  while (remaining > 0) {
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(remaining, kFramePayloadSize));
    const std::size_t got = file->readAt(buffer, want, position);
    position += static_cast<std::int64_t>(got);
    if (got > 0) {
      const bool last = static_cast<std::int64_t>(got) == remaining;
      if (!send(ctx, r.ID, last ? kFrameLast : kFramePart, std::string_view(buffer, got))) return;
      remaining -= static_cast<std::int64_t>(got);
    }
    if (got < want) {
      (void)fail(r.ID, "the song file is shorter than expected");
      return;
    }
  }
}

}  // namespace lumaro
