// Collects the log lines written while it exists, for tests of what the program logs.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace lumaro::testing {

class LogCapture {
 public:
  /** While it exists, no line is held back as a repeat: a test that checks what is logged sees
   *  every line, whatever other tests of the program logged before it. */
  LogCapture() {
    setLogRepeatLimits(std::numeric_limits<std::size_t>::max(), kLogRepeatPeriod);
    id_ = addLogObserver([this](std::string_view line) {
      // Drop the time stamp ("YYYY/MM/DD hh:mm:ss ") and the line feed.
      std::string text(line.size() > 20 ? line.substr(20) : line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(text));
    });
  }
  ~LogCapture() {
    removeLogObserver(id_);
    setLogRepeatLimits(kLogRepeatsShown, kLogRepeatPeriod);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /** The messages logged so far, without time stamps. */
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  /** Whether some message is exactly `message`. */
  bool has(std::string_view message) const {
    std::lock_guard lock(mu_);
    for (const std::string& line : lines_) {
      if (line == message) return true;
    }
    return false;
  }
  /** How many messages contain `part`. */
  int count(std::string_view part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::uint64_t id_ = 0;
};

}  // namespace lumaro::testing
