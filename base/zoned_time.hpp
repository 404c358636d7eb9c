// A moment with the UTC offset it was recorded in, as the settings file stores pairing times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumaro {

struct ZonedTime {
  std::int64_t unixSeconds = 0;
  std::int32_t nanos = 0;          // 0 to 999,999,999
  std::int32_t offsetSeconds = 0;  // east of UTC

  /** Now, in the computer's local zone. */
  static ZonedTime nowLocal();
  /** RFC 3339 with the offset ("Z" for UTC) and as many fraction digits as needed. */
  std::string rfc3339() const;
  /** The calendar date in the stored offset, YYYY-MM-DD. */
  std::string date() const;
  static Result<ZonedTime> parseRfc3339(std::string_view text);

  bool operator==(const ZonedTime&) const = default;
};

/** RFC 3339 to the second in local time with its offset ("Z" for UTC). */
std::string localRfc3339Seconds(std::int64_t unixSeconds);

}  // namespace lumaro
