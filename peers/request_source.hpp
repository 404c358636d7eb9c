// What the requests of a phone read: the server's name and the music library. The program
// serves them from its running server; the tests serve them from fixtures.
//
// Thread safety: every operation may be called from any thread at any time.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "library/library.hpp"

namespace lumaro {

class RequestSource {
 public:
  virtual ~RequestSource() = default;

  /** The server name of the status snapshot. */
  virtual std::string serverName() = 0;
  virtual LibraryStats stats() = 0;
  virtual LibrarySnapshot snapshot() = 0;
  /** The full path of a song's file, or an error whose text goes to the phone. */
  virtual Result<std::string> songPath(const std::string& id) = 0;
  /** Where a song's cover or an artist's picture is, and its size, found without reading it;
   *  an error whose text goes to the phone when there is none. */
  virtual Result<PictureLocation> findArtwork(const std::string& id) = 0;
  virtual Result<PictureLocation> findArtistImage(const std::string& name) = 0;
  /** The bytes of a picture found by one of those. */
  virtual Result<std::string> readPicture(const PictureLocation& picture) = 0;
};

}  // namespace lumaro
