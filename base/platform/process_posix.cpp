// The running program on POSIX systems: folders from the environment, the host name, the
// program's path through /proc, and the shutdown signals taken by a thread of their own.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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
