#include "web/folder_browser.hpp"

#include <algorithm>
#include <utility>

#include "base/path_text.hpp"
#include "base/platform/desktop.hpp"
#include "base/platform/folders.hpp"
#include "base/platform/process.hpp"
#include "base/text.hpp"

namespace lumaro {

namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

char separatorOf(PathStyle style) {
  return style == PathStyle::Windows ? '\\' : '/';
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/** Length of the leading drive ("C:") or share ("\\host\share") of a Windows path; 0 for
 *  none and always 0 for POSIX paths. */
std::size_t volumeNameLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::Windows) return 0;
  if (path.size() >= 2 && path[1] == ':' && isAsciiLetter(path[0])) return 2;
  // A share: two separators, a host name, a separator and a share name.
  if (path.size() >= 5 && isSeparator(path[0], style) && isSeparator(path[1], style) &&
      !isSeparator(path[2], style) && path[2] != '.') {
    std::size_t i = 3;
    while (i < path.size() && !isSeparator(path[i], style))
      ++i;
    if (i + 1 < path.size() && !isSeparator(path[i + 1], style)) {
      ++i;
      while (i < path.size() && !isSeparator(path[i], style))
        ++i;
      return i;
    }
  }
  return 0;
}

std::string withNativeSeparators(std::string text, PathStyle style) {
  if (style == PathStyle::Windows) std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

}  // namespace

PathStyle nativePathStyle() {
  return platform::usesDriveLetters() ? PathStyle::Windows : PathStyle::Posix;
}

std::string cleanPath(std::string_view original, PathStyle style) {
  const std::size_t volumeLength = volumeNameLength(original, style);
  const std::string_view volume = original.substr(0, volumeLength);
  const std::string_view path = original.substr(volumeLength);
  const char sep = separatorOf(style);

  if (path.empty()) {
    // A share alone stays as it is; a drive alone means the current folder of that drive.
    if (volumeLength > 2) return withNativeSeparators(std::string(original), style);
    return std::string(original) + ".";
  }

  const bool rooted = isSeparator(path[0], style);
  std::string out;
  // `out` never shrinks below `floor`: the root, or the ".." elements a relative path keeps.
  std::size_t floor = 0;
  if (rooted) {
    out.push_back(sep);
    floor = 1;
  }
  const std::size_t n = path.size();
  std::size_t r = rooted ? 1 : 0;
  while (r < n) {
    if (isSeparator(path[r], style)) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1], style))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || isSeparator(path[r + 2], style))) {
      r += 2;
      if (out.size() > floor) {
        // Drop the last element together with the separator before it.
        std::size_t w = out.size() - 1;
        while (w > floor && out[w] != sep)
          --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        floor = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      while (r < n && !isSeparator(path[r], style))
        out.push_back(path[r++]);
    }
  }
  if (out.empty()) out.push_back('.');
  out.insert(0, volume);
  return withNativeSeparators(std::move(out), style);
}

std::string parentPath(std::string_view path, PathStyle style) {
  const std::size_t volumeLength = volumeNameLength(path, style);
  std::size_t end = path.size();
  while (end > volumeLength && !isSeparator(path[end - 1], style))
    --end;
  const std::string folder = cleanPath(path.substr(volumeLength, end - volumeLength), style);
  // The parent of an element directly under a share is the share itself.
  if (folder == "." && volumeLength > 2) {
    return withNativeSeparators(std::string(path.substr(0, volumeLength)), style);
  }
  return withNativeSeparators(std::string(path.substr(0, volumeLength)), style) + folder;
}

void sortFolderNames(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (std::string& name : names)
    keyed.emplace_back(toLowerText(name), std::move(name));
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  names.clear();
  for (auto& [key, name] : keyed)
    names.push_back(std::move(name));
}

std::vector<std::string> removableMountPoints(std::string_view table) {
  std::vector<std::string> points;
  while (!table.empty()) {
    const std::size_t lineEnd = std::min(table.find('\n'), table.size());
    const std::string_view line = table.substr(0, lineEnd);
    table.remove_prefix(std::min(lineEnd + 1, table.size()));

    // Fields: device, mount point, type, options, ...; spaces inside a field are written as
    // octal escapes (\040), so a single space always separates fields.
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(' ', first + 1);
    const std::string_view escaped = line.substr(
        first + 1, (second == std::string_view::npos ? line.size() : second) - first - 1);

    std::string point;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size() && escaped[i + 1] >= '0' &&
          escaped[i + 1] <= '3' && escaped[i + 2] >= '0' && escaped[i + 2] <= '7' &&
          escaped[i + 3] >= '0' && escaped[i + 3] <= '7') {
        point.push_back(static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 +
                                          (escaped[i + 3] - '0')));
        i += 3;
      } else {
        point.push_back(escaped[i]);
      }
    }
    for (std::string_view place : {"/media/", "/run/media/", "/mnt/"}) {
      if (startsWith(point, place) && point.size() > place.size()) {
        points.push_back(point);
        break;
      }
    }
    if (point == "/mnt") points.push_back(point);
  }
  sortFolderNames(points);
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

std::vector<std::string> fsRoots() {
  std::vector<std::string> roots = platform::driveRoots();
  if (nativePathStyle() == PathStyle::Windows) return roots;
  const std::string home = pathText(platform::homeDir());
  if (platform::isFolder(home)) {
    const std::string cleaned = cleanPath(home, PathStyle::Posix);
    if (cleaned != "/") roots.push_back(cleaned);
  }
  // USB drives and network shares are mounted below these folders by the desktop (udisks),
  // by the administrator or by fstab; listing them lets the user reach one in one click.
  for (const std::string& point : removableMountPoints(platform::mountTable())) {
    if (std::find(roots.begin(), roots.end(), point) != roots.end()) continue;
    if (platform::isFolder(point)) roots.push_back(point);
  }
  return roots;
}

DirListing listDirs(const std::string& requested) {
  const PathStyle style = nativePathStyle();
  std::string start = requested;
  if (start.empty()) {
    const std::string home = pathText(platform::homeDir());
    start = home.empty() ? std::string(1, separatorOf(style)) : home;
  }

  DirListing listing;
  listing.Path = cleanPath(start, style);
  if (std::vector<std::string> roots = fsRoots(); !roots.empty()) listing.Roots = std::move(roots);
  if (std::string parent = parentPath(listing.Path, style); parent != listing.Path) {
    listing.Parent = std::move(parent);
  }

  // Folders by their own type: a link to a folder (on Windows also a junction) is left out, so
  // browsing never leaves the tree the user sees through a link.
  std::vector<std::string> names =
      platform::listSubfolders(listing.Path).value_or(std::vector<std::string>());
  std::erase_if(names, [](const std::string& name) {
    return name.empty() || name[0] == '.' || name[0] == '$';
  });
  if (!names.empty()) {
    sortFolderNames(names);
    listing.Dirs = std::move(names);
  }
  return listing;
}

void writeJson(JsonWriter& w, const DirListing& listing) {
  const auto writeList = [&w](const std::optional<std::vector<std::string>>& list) {
    if (!list) {
      w.nullValue();
      return;
    }
    w.beginArray();
    for (const std::string& item : *list)
      w.value(item);
    w.endArray();
  };
  w.beginObject().member("path", listing.Path).member("parent", listing.Parent);
  w.key("dirs");
  writeList(listing.Dirs);
  w.key("roots");
  writeList(listing.Roots);
  w.endObject();
}

}  // namespace lumaro
