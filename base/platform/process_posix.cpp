// The running program on POSIX systems: folders from the environment, the host name, the
// program's path through /proc, and the shutdown signals taken by a thread of their own.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/platform/process.hpp"

namespace lumaro::platform {

namespace fs = std::filesystem;

std::filesystem::path userConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  const fs::path home = homeDir();
  if (home.empty()) return {};
  return home / ".config";
}

std::filesystem::path userDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  const fs::path home = homeDir();
  if (home.empty()) return {};
  return home / ".local" / "share";
}

std::filesystem::path homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  return {};
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  // A program whose file was replaced or removed while it runs reads as ".../name (deleted)":
  // that path names no program, so anything that would start it later must not record it.
  const std::string text = path.string();
  const std::string_view deleted = " (deleted)";
  if ((text.size() > deleted.size() && text.ends_with(deleted)) || !fs::exists(path, ec)) {
    return Error("this program's file was replaced or removed; start the program again");
  }
  return path;
}

std::string systemErrorText(int code) {
  char buffer[256];
  // The GNU form returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string message = text;
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z' &&
      !(message.size() > 1 && message[1] >= 'A' && message[1] <= 'Z')) {
    message[0] = static_cast<char>(message[0] + 32);
  }
  return message;
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

void keepStandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is `fd` itself.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void onShutdownRequest(std::function<void()> onSignal) {
  // Blocked in this thread, and so in every thread started after it, the signals wait for the
  // one thread below instead of interrupting whichever thread happens to run.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, onSignal = std::move(onSignal)] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    onSignal();
  }).detach();
}

}  // namespace lumaro::platform
