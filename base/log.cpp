#include "base/log.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/platform/files.hpp"
#include "base/platform/local_time.hpp"

namespace lumaro {

namespace {

/** Lines of one kind within the current period. */
struct Repeats {
  std::chrono::steady_clock::time_point periodStart;
  std::size_t written = 0;
  std::size_t held = 0;  // counted, not written
  std::string last;      // the last line held back, for the summary
};

struct Logger {
  std::mutex mu;
  std::optional<platform::AppendFile> file;                                  // guarded by mu
  std::filesystem::path path;                                                // guarded by mu
  std::uintmax_t fileSize = 0;                                               // guarded by mu
  std::map<std::uint64_t, std::function<void(std::string_view)>> observers;  // guarded by mu
  std::uint64_t nextObserver = 1;                                            // guarded by mu
  std::size_t repeatsShown = kLogRepeatsShown;                               // guarded by mu
  std::chrono::milliseconds repeatPeriod = kLogRepeatPeriod;                 // guarded by mu
  /** By kind; few kinds are ever active at once, and the map is bounded anyway. */
  std::map<std::string, Repeats> repeats;  // guarded by mu
};

/** Kinds of line followed at once; beyond them the one quiet longest is summarised and dropped. */
constexpr std::size_t kRepeatKinds = 64;

/** The kind of a message: its text with every number and quoted text left out, so that
 *  "Ignored a message from \"x\": 17" and the same line about another phone are one kind. */
std::string kindOf(std::string_view message) {
  std::string kind;
  kind.reserve(std::min<std::size_t>(message.size(), 256));
  bool inQuote = false;
  for (std::size_t i = 0; i < message.size() && kind.size() < 256; ++i) {
    const char c = message[i];
    if (inQuote) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inQuote = false;
      }
      continue;
    }
    if (c == '"') {
      inQuote = true;
      kind += "\"\"";
    } else if (c >= '0' && c <= '9') {
      if (kind.empty() || kind.back() != '#') kind.push_back('#');
    } else {
      kind.push_back(c);
    }
  }
  return kind;
}

/** 4077 as "4,077". */
std::string withThousands(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, ",");
  return digits;
}

Logger& logger() {
  // Never destroyed: background threads may still log while the process ends.
  static Logger* instance = new Logger;
  return *instance;
}

std::string timeStamp() {
  const platform::LocalTime local = platform::localTime(std::time(nullptr));
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local.calendar);
  return buffer;
}

}  // namespace

namespace {

/** Writes one whole line to every output, setting the file aside first when it has grown past
 *  the limit (as at start-up). Called with mu held. */
void writeLine(Logger& log, const std::string& line) {
  namespace fs = std::filesystem;
  platform::writeStandardError(line);
  if (log.file && log.fileSize > kLogSizeLimit) {
    // Closed before the rename: Windows renames no open file. One older file is kept.
    log.file.reset();
    std::error_code ec;
    fs::rename(log.path, fs::path(log.path) += ".old", ec);
    log.file.emplace();
    (void)log.file->open(log.path);
    log.fileSize = fs::file_size(log.path, ec);
    if (ec) log.fileSize = 0;
  }
  if (log.file && log.file->write(line)) log.fileSize += line.size();
  for (auto& [id, observer] : log.observers)
    observer(line);
}

std::string stamped(std::string_view message) {
  std::string line = timeStamp();
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

/** Writes the summary of the lines of one kind held back, if any. Called with mu held. */
void summarise(Logger& log, Repeats& r) {
  if (r.held == 0) return;
  std::string message = r.last;
  if (!message.empty() && message.back() == '\n') message.pop_back();
  if (r.held > 1) message += " … and " + withThousands(r.held - 1) + " more like it";
  writeLine(log, stamped(message));
  r.held = 0;
  r.last.clear();
}

}  // namespace

void setupLogging(const std::filesystem::path& folder, bool setAsideLarge) {
  namespace fs = std::filesystem;
  (void)platform::createPrivateDirectories(folder);
  const fs::path path = folder / "lumaroserver.log";
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (setAsideLarge && !ec && size > kLogSizeLimit) fs::rename(path, fs::path(path) += ".old", ec);
  Logger& log = logger();
  std::lock_guard lock(log.mu);
  log.file.reset();
  log.file.emplace();
  log.path = path;
  if (!log.file->open(path)) {
    log.file.reset();
    return;
  }
  log.fileSize = fs::file_size(path, ec);
  if (ec) log.fileSize = 0;
  // A second instance writes into the file of the running one: it never sets that file aside.
  if (!setAsideLarge) log.fileSize = 0;
}

void setLogRepeatLimits(std::size_t shown, std::chrono::milliseconds period) {
  Logger& log = logger();
  std::lock_guard lock(log.mu);
  log.repeatsShown = shown;
  log.repeatPeriod = period;
}

void logLine(std::string_view message) {
  const auto now = std::chrono::steady_clock::now();
  std::string kind = kindOf(message);
  Logger& log = logger();
  std::lock_guard lock(log.mu);
  // Kinds whose period has ended report what they held back.
  for (auto it = log.repeats.begin(); it != log.repeats.end();) {
    if (now - it->second.periodStart >= log.repeatPeriod) {
      summarise(log, it->second);
      it = log.repeats.erase(it);
    } else {
      ++it;
    }
  }
  auto found = log.repeats.find(kind);
  if (found == log.repeats.end()) {
    if (log.repeats.size() >= kRepeatKinds) {
      auto oldest = log.repeats.begin();
      for (auto it = log.repeats.begin(); it != log.repeats.end(); ++it) {
        if (it->second.periodStart < oldest->second.periodStart) oldest = it;
      }
      summarise(log, oldest->second);
      log.repeats.erase(oldest);
    }
    found = log.repeats.emplace(std::move(kind), Repeats{now}).first;
  }
  Repeats& r = found->second;
  if (r.written >= log.repeatsShown) {
    // A flood of one kind (a relay sending bad messages, say) would fill the disk; it is
    // counted instead, and its last line kept for the summary.
    ++r.held;
    r.last.assign(message.substr(0, 4096));
    return;
  }
  ++r.written;
  writeLine(log, stamped(message));
}

std::uint64_t addLogObserver(std::function<void(std::string_view)> observer) {
  Logger& log = logger();
  std::lock_guard lock(log.mu);
  const auto id = log.nextObserver++;
  log.observers.emplace(id, std::move(observer));
  return id;
}

void removeLogObserver(std::uint64_t id) {
  Logger& log = logger();
  std::lock_guard lock(log.mu);
  log.observers.erase(id);
}

}  // namespace lumaro
