// The library's status record, shown by the setup page and sent to phones.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_writer.hpp"

namespace lumaro {

struct LibraryStats {
  std::string Root;
  std::int64_t Files = 0;
  std::int64_t Scanned = 0;
  bool Scanning = false;
  std::string Error;      // left out of the JSON form when empty
  std::string ScannedAt;  // RFC 3339 to the second, local offset; left out when empty
  std::string Version;
  bool Waiting = false;
  /** How changes in the folder are noticed: kWatchChanges, kWatchPolling, or empty before the
   *  watcher runs. Left out of the JSON form when empty, like WatchNote. */
  std::string Watch;
  /** Why the watcher checks every 20 s instead of being told of changes. */
  std::string WatchNote;
};

inline constexpr const char* kWatchChanges = "changes";
inline constexpr const char* kWatchPolling = "polling";

inline void writeJson(JsonWriter& w, const LibraryStats& s) {
  w.beginObject().member("root", s.Root).member("files", s.Files).member("scanned", s.Scanned);
  w.member("scanning", s.Scanning);
  if (!s.Error.empty()) w.member("error", s.Error);
  if (!s.ScannedAt.empty()) w.member("scanned_at", s.ScannedAt);
  w.member("version", s.Version).member("waiting", s.Waiting);
  if (!s.Watch.empty()) w.member("watch", s.Watch);
  if (!s.WatchNote.empty()) w.member("watch_note", s.WatchNote);
  w.endObject();
}

}  // namespace lumaro
