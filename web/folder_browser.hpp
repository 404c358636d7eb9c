// The server side of the setup page's folder picker: one folder listing with the folder's
// visible sub-folders, its parent and the places a user starts browsing from (drives on
// Windows; the root, the home folder and mounted media elsewhere). It only reads folder names,
// never lists files, never changes anything and never fails: an unreadable folder simply has
// no sub-folders.
//
// All functions are safe to call from any thread; nothing is cached between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"

namespace lumaro {

struct DirListing {
  /** The folder that was listed, in cleaned form. */
  std::string Path;
  /** Its parent folder; empty when it has none (a root). */
  std::string Parent;
  /** Names of its visible sub-folders in friendly order; none when it has none or can't be
   *  read. */
  std::optional<std::vector<std::string>> Dirs;
  /** Where browsing can start; none when there are none. */
  std::optional<std::vector<std::string>> Roots;
};

/** Lists `path` (the home folder when empty). */
DirListing listDirs(const std::string& path);

/** Windows: each drive root ("C:\") that is ready, in letter order. Elsewhere: "/", the home
 *  folder, then the mount points of removable and network media (under /media, /run/media and
 *  /mnt), in friendly order. */
std::vector<std::string> fsRoots();

/** Writes the listing as {"path","parent","dirs","roots"}, null for missing lists. */
void writeJson(JsonWriter& w, const DirListing& listing);

// --- building blocks, exposed for the tests ---

/** The two path grammars the folder browser knows. Windows paths may start with a drive
 *  ("C:") or a share ("\\host\share") and accept both separators. */
enum class PathStyle { Posix, Windows };

/** The style of the system this program runs on. */
PathStyle nativePathStyle();

/** Lexical cleaning: separators unified to the style's separator, repeated separators
 *  collapsed, "." elements removed, ".." resolved against the element before it (dropped
 *  directly after a root), a trailing separator removed except for a root; "" becomes ".". */
std::string cleanPath(std::string_view path, PathStyle style);

/** The path without its last element, cleaned; a root is its own parent. */
std::string parentPath(std::string_view path, PathStyle style);

/** Sorts folder names by their lower-case forms, byte by byte. */
void sortFolderNames(std::vector<std::string>& names);

/** The mount points in a mount table (the format of /proc/self/mounts) that lie under
 *  /media, /run/media or /mnt, with the table's octal escapes decoded. */
std::vector<std::string> removableMountPoints(std::string_view mountTable);

}  // namespace lumaro
