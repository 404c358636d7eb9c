// The local time zone: the calendar time at a moment, and its offset from UTC.
// local_time_posix.cpp and local_time_win.cpp implement it.
//
// Safe to call from any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace lumaro::platform {

struct LocalTime {
  std::tm calendar{};              // the local date and time of day
  std::int32_t offsetSeconds = 0;  // local time minus UTC, daylight saving time included
};

/** The local time at `unixSeconds` (seconds since 1970-01-01 UTC); UTC itself when the system
 *  can't tell. */
LocalTime localTime(std::int64_t unixSeconds);

}  // namespace lumaro::platform
