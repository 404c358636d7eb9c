// A handful of song records with every field the library keeps, in the shapes a real library
// has them: a tagged song with everything, one with a cover and no album artist, one without
// tags (its title from the file name), texts that need escaping in JSON, and large numbers.
// The seed writer puts them in the cache file the way the library writes it; the request
// target serves them as its song list.
#pragma once

#include <vector>

#include "library/track.hpp"

namespace lumaro::fuzz {

inline std::vector<TrackInfo> sampleTracks() {
  std::vector<TrackInfo> tracks(5);
  tracks[0] = {"0123456789abcdef01234567",
               "Band/Album (2001)/01 Song.mp3",
               "Song Ü",
               "Artist",
               "Album",
               "Band",
               "Rock",
               1,
               1,
               2001,
               215'000,
               5'123'456,
               ".mp3",
               true,
               "Band/Album (2001)",
               true,
               1'700'000'000};
  tracks[1] = {"89abcdef0123456789abcdef",
               "Band/Album (2001)/02 Other.flac",
               "Other \"quoted\" \\ tab\there",
               "Artist feat. Ñandú",
               "Album",
               "",
               "",
               2,
               0,
               0,
               1,
               1,
               ".flac",
               false,
               "Band/Album (2001)",
               true,
               1'700'000'001};
  tracks[2] = {"fedcba9876543210fedcba98",
               "loose file.ogg",
               "loose file",
               "",
               "",
               "",
               "",
               0,
               0,
               0,
               0,
               0,
               ".ogg",
               false,
               "",
               false,
               0};
  tracks[3] = {"00000000000000000000000a",
               "日本/曲 \xF0\x9F\x8E\xB5.m4a",
               "曲 \xF0\x9F\x8E\xB5",
               "アーティスト",
               "アルバム",
               "アーティスト",
               "J-Pop",
               99,
               9,
               1999,
               9'223'372'036'854,
               4'294'967'296,
               ".m4a",
               true,
               "日本",
               true,
               -1};
  tracks[4] = {"ffffffffffffffffffffffff",
               "Zed/Control\x01\x1f chars.opus",
               "\x7f line\nbreak",
               "Zed",
               "Zed",
               "Zed",
               "Podcast",
               1,
               2,
               2026,
               3'600'000,
               12'345,
               ".opus",
               true,
               "Zed",
               true,
               1'800'000'000};
  return tracks;
}

}  // namespace lumaro::fuzz
