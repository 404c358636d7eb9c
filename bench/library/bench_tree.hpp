// The generated music tree of the library benchmark: nested artist/album folders of small tagged
// files in six formats, some with embedded covers and some albums with a cover.jpg.
#pragma once

#include <filesystem>
#include <string>

namespace lumaro::bench {

/** Makes the tree under `root` unless a previous run left a complete one with `files` songs
 *  there. Uses ffmpeg for one base file per format and TagLib to tag the copies. */
bool ensureTree(const std::filesystem::path& root, int files);

}  // namespace lumaro::bench
