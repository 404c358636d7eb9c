/*
 * Loads one folder into a map and answers URL paths by looking them up in it. load walks the tree,
 * keys each file by its path below the folder and stores its bytes beside the content type its
 * name gives, so find needs no file system. A failure on the way gives up the whole result instead
 * of returning part of it.
 */
#include "relayd/web_files.hpp"

#include <array>
#include <utility>

#include "base/platform/files.hpp"
#include "base/platform/folders.hpp"

namespace lumaro::relayd {

std::string contentTypeOf(std::string_view name) {
  // Suffixes are compared with case: "app.js.map" is application/json, while "LOGO.PNG" falls
  // through to application/octet-stream.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (name.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

Result<WebFiles> WebFiles::load(const std::string& folder) {
  WebFiles web;
  if (!platform::isFolder(folder)) return web;
  std::int64_t total = 0;
  std::optional<Error> failure;
  auto outcome = platform::walkTree(
      folder, [](std::string_view) { return true; },
      [&](const platform::WalkedFile& file) {
        // The callback returns nothing, so after a failure it turns away each further file, and
        // the first error is the one reported.
        if (failure) return;
        if (file.name.starts_with(".")) return;
        total += file.size;
        // Checked before the read, so the file that crosses the limit is never loaded; exactly 32
        // MiB still passes.
        if (total > kLimit) {
          failure = Error("the web app's folder " + folder + " holds more than 32 MiB");
          return;
        }
        auto read = platform::readSmallRegularFile(file.full(), kLimit);
        if (!read) {
          failure = read.error();
          return;
        }
        web.files_["/" + std::string(file.rel)] =
            File{contentTypeOf(file.name), std::move(read.value())};
      });
  if (failure) return *failure;
  if (outcome.rootError) return *outcome.rootError;
  return web;
}

std::optional<StaticAnswer> WebFiles::find(std::string_view path) const {
  if (path == "/") path = "/index.html";
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  // The page and the service worker must be checked on every visit, so that a new version of
  // the app reaches phones; the rest may be kept a while.
  const bool entry =
      path == "/index.html" || path.ends_with("sw.js") || path.ends_with(".webmanifest");
  return StaticAnswer{200, it->second.contentType, it->second.body,
                      entry ? "no-cache" : "public, max-age=3600"};
}

}  // namespace lumaro::relayd
