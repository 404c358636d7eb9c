// The process-wide log. Every line goes to the standard error stream and, after setupLogging,
// to "lumaroserver.log" in the settings folder, as "YYYY/MM/DD hh:mm:ss message".
//
// Thread safety: logLine may be called from any thread at any time, also before setupLogging;
// each line is written whole under the logger's own lock, so lines never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lumaro {

inline constexpr std::uintmax_t kLogSizeLimit = 5'242'880;

/** Points the log at `folder`/lumaroserver.log, first setting a file larger than 5 MiB aside as
 *  lumaroserver.log.old unless `setAsideLarge` is false (a second instance writes its one line
 *  into the running instance's log and leaves it in place). While the program runs, a file that
 *  reaches 5 MiB is set aside the same way (replacing the older one), so the log never takes
 *  more than twice that. Every failure is silent: the log then reaches standard error only. */
void setupLogging(const std::filesystem::path& folder, bool setAsideLarge = true);

/** Lines of one kind written within one period (plenty for a household of phones connecting,
 *  few enough that a flood of bad messages can't bury the rest); more of that kind are counted
 *  and summarised as "… and 4,077 more like it" when the period ends. Lines are of one kind
 *  when they differ only in numbers and quoted texts. */
inline constexpr std::size_t kLogRepeatsShown = 100;
inline constexpr std::chrono::seconds kLogRepeatPeriod{60};

/** Changes kLogRepeatsShown and kLogRepeatPeriod, for tests. */
void setLogRepeatLimits(std::size_t shown, std::chrono::milliseconds period);

/** Writes one line (a line feed is added unless the message ends with one). */
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

/** Receives each line exactly as written to the file. For tests and diagnostics; the observer
 *  runs under the logger's lock and must not log. */
std::uint64_t addLogObserver(std::function<void(std::string_view line)> observer);
void removeLogObserver(std::uint64_t id);

}  // namespace lumaro
