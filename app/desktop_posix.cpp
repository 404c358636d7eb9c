// Start at log-on and opening the browser on Linux and other POSIX desktops.
// (Placeholder until the desktop integration lands: reports "not enabled" and opens nothing.)
#include "app/platform.hpp"

namespace lumaro::platform {

bool autostartEnabled() {
  return false;
}

Status setAutostart(bool) {
  return Status::failure("start at log-on is not available yet");
}

void openBrowser(const std::string&) {}

}  // namespace lumaro::platform
