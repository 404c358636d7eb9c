/*
 * Converts between Unix seconds and calendar text, doing the date arithmetic here and asking the
 * platform only for the local offset. Writing adds the offset to the seconds and splits the sum as
 * if it were UTC; parsing builds seconds from the written fields and subtracts the offset again.
 * Both directions count years from March in eras of 400 years, so their constants must agree.
 */
#include "base/zoned_time.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/platform/local_time.hpp"

namespace lumaro {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, which puts a leap day last in its
  // year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromSeconds(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so second -1 gives day 0 and rest -1, corrected here to day -1
  // at 23:59:59.
  if (rest < 0) rest += 86400, --days;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. On an era's last day, 146096, the terms leave 145999
  // and so year 399; without the final term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return {y,
          m,
          d,
          static_cast<unsigned>(rest / 3600),
          static_cast<unsigned>(rest / 60 % 60),
          static_cast<unsigned>(rest % 60)};
}

std::string offsetText(std::int32_t offset) {
  if (offset == 0) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  const int magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, magnitude / 60 % 60);
}

std::int32_t localOffset(std::int64_t unixSeconds) {
  return platform::localTime(unixSeconds).offsetSeconds;
}

}  // namespace

ZonedTime ZonedTime::nowLocal() {
  using namespace std::chrono;
  const nanoseconds now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
  // Rounding down keeps nanos from going negative before 1970: -0.5 s becomes second -1 plus
  // 500,000,000 ns.
  const seconds whole = floor<seconds>(now);
  ZonedTime t;
  t.unixSeconds = whole.count();
  t.nanos = static_cast<std::int32_t>((now - whole).count());
  t.offsetSeconds = localOffset(t.unixSeconds);
  return t;
}

std::string ZonedTime::rfc3339() const {
  const Civil c = civilFromSeconds(unixSeconds + offsetSeconds);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // Stops at a nonzero digit, since nanos isn't 0 here: 5,000,000 is padded to 005000000 and
    // written as .005.
    while (fraction.back() == '0')
      fraction.pop_back();
    out += "." + fraction;
  }
  return out + offsetText(offsetSeconds);
}

std::string ZonedTime::date() const {
  const Civil c = civilFromSeconds(unixSeconds + offsetSeconds);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

Result<ZonedTime> ZonedTime::parseRfc3339(std::string_view s) {
  const Error bad("parsing time " + std::string(s) + ": not an RFC 3339 time");
  auto digits = [&](std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char ch = s[pos + i];
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + (ch - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length check comes before the fixed positions are indexed; 20 is the shortest form, 19
  // characters and a Z.
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) ||
      s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return bad;
  }
  // Second 60, a leap second, passes and carries into the next minute in the sum below.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return bad;
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are skipped, not rounded, so nanos stays below 1,000,000,000.
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0'), ++count;
      ++pos;
    }
    if (count == 0) return bad;
    for (; count < 9; ++count)
      nanos *= 10;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  ZonedTime t;
  const std::int64_t local =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  t.unixSeconds = local - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

std::string localRfc3339Seconds(std::int64_t unixSeconds) {
  ZonedTime t;
  t.unixSeconds = unixSeconds;
  // Looks up the offset for the given moment, not for now, as daylight saving may differ.
  t.offsetSeconds = localOffset(unixSeconds);
  return t.rfc3339();
}

}  // namespace lumaro
