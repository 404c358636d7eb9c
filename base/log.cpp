#include "base/log.hpp"

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "base/platform/files.hpp"
#include "base/platform/local_time.hpp"

namespace lumaro {

namespace {

struct Logger {
  std::mutex mu;
  platform::AppendFile file;                                                 // guarded by mu
  std::map<std::uint64_t, std::function<void(std::string_view)>> observers;  // guarded by mu
  std::uint64_t nextObserver = 1;                                            // guarded by mu
};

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

void setupLogging(const std::filesystem::path& folder, bool setAsideLarge) {
  namespace fs = std::filesystem;
  (void)platform::createPrivateDirectories(folder);
  const fs::path path = folder / "lumaroserver.log";
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (setAsideLarge && !ec && size > kLogSizeLimit) fs::rename(path, fs::path(path) += ".old", ec);
  Logger& log = logger();
  std::lock_guard lock(log.mu);
  (void)log.file.open(path);
}

void logLine(std::string_view message) {
  std::string line = timeStamp();
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  Logger& log = logger();
  std::lock_guard lock(log.mu);
  platform::writeStandardError(line);
  (void)log.file.write(line);
  for (auto& [id, observer] : log.observers)
    observer(line);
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
