// The local time zone on Windows: the C runtime's localtime_s, which follows the system's time
// zone and its daylight saving rules. It has no offset field; the offset is the difference
// between the local calendar time, read as if it were UTC, and the moment itself.
#include <time.h>
#include <chrono>

#include "base/platform/local_time.hpp"

namespace lumaro::platform {

namespace {

std::int64_t secondsAsIfUtc(const std::tm& calendar) {
  using namespace std::chrono;
  const sys_days day = year(calendar.tm_year + 1900) / month(calendar.tm_mon + 1) /
                       static_cast<unsigned>(calendar.tm_mday);
  return day.time_since_epoch().count() * 86400LL + calendar.tm_hour * 3600LL +
         calendar.tm_min * 60LL + calendar.tm_sec;
}

}  // namespace

LocalTime localTime(std::int64_t unixSeconds) {
  const __time64_t t = unixSeconds;
  LocalTime local;
  if (_localtime64_s(&local.calendar, &t) != 0) {
    _gmtime64_s(&local.calendar, &t);
    return local;
  }
  local.offsetSeconds = static_cast<std::int32_t>(secondsAsIfUtc(local.calendar) - unixSeconds);
  return local;
}

}  // namespace lumaro::platform
