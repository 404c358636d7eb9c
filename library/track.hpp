// One song of the library.
#pragma once

#include <cstdint>
#include <string>

namespace lumaro {

struct TrackInfo {
  std::string ID;
  std::string Rel;
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string AlbumArtist;
  std::string Genre;
  std::int64_t Track = 0;
  std::int64_t Disc = 0;
  std::int64_t Year = 0;
  std::int64_t DurationMs = 0;
  std::int64_t Size = 0;
  std::string Ext;
  bool Art = false;
  std::string Folder;
  bool Tagged = false;
  std::int64_t ModTime = 0;
};

}  // namespace lumaro
