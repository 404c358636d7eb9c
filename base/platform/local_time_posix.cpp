// The local time zone on POSIX systems: localtime_r, which also gives the offset.
#include <time.h>

#include "base/platform/local_time.hpp"

namespace lumaro::platform {

LocalTime localTime(std::int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  LocalTime local;
  if (localtime_r(&t, &local.calendar) == nullptr) {
    gmtime_r(&t, &local.calendar);
    return local;
  }
  local.offsetSeconds = static_cast<std::int32_t>(local.calendar.tm_gmtoff);
  return local;
}

}  // namespace lumaro::platform
