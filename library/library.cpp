// Placeholder until the scanner lands: an empty library that never finds a song.
#include "library/library.hpp"

namespace lumaro {

struct Library::Impl {};

Library::Library(std::filesystem::path, std::chrono::milliseconds)
    : impl_(std::make_shared<Impl>()) {}
Library::~Library() = default;
void Library::loadCache() {}
void Library::Scan(const std::string&) {}
void Library::watch() {}
LibraryStats Library::Stats() const {
  return {};
}
LibrarySnapshot Library::Snapshot() const {
  return {};
}
Result<LookupResult> Library::Lookup(const std::string&) const {
  return Error("song not found (the library may have changed)");
}
Result<std::string> Library::Artwork(const std::string&) const {
  return Error("no cover");
}
Result<std::string> Library::ArtistImage(const std::string&) const {
  return Error("no artist image");
}

}  // namespace lumaro
