// Pictures for the phones' "art" and "artistart" requests, shared and bounded. A cover asked for
// by many requests at once is read once and held once; recently sent pictures stay for the next
// phone; and the bytes of all pictures alive at one time (held by requests that are sending them
// or kept for later) never pass a fixed budget, so requests for large pictures can't exhaust
// memory however many arrive at once.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"

namespace lumaro {

class PictureCache {
 public:
  using Bytes = std::shared_ptr<const std::string>;

  /** `budget`: the most picture bytes alive at once; `kept`: the most kept for later. */
  explicit PictureCache(std::size_t budget = 64 << 20, std::size_t kept = 16 << 20);
  PictureCache(const PictureCache&) = delete;
  PictureCache& operator=(const PictureCache&) = delete;

  /** The picture under `key`: the one kept or being read for an earlier request, else what
   *  `read` gives. `size` (the picture's size as found) is set aside before `read` runs and
   *  `read` may give no more than that. Fails with `read`'s error, or with "busy", without
   *  reading, when `size` would take the bytes alive past the budget. */
  Result<Bytes> get(const std::string& key, std::int64_t size,
                    const std::function<Result<std::string>()>& read);

  /** Picture bytes alive now: kept, or held by a request. */
  std::size_t liveBytes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lumaro
