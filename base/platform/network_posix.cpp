// Socket options on POSIX systems.
#include <sys/socket.h>

#include <cerrno>

#include "base/platform/network.hpp"
#include "base/platform/process.hpp"

namespace lumaro::platform {

Status makeListenerExclusive(std::intptr_t socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Error("setsockopt: " + systemErrorText(errno));
  }
  return Status();
}

}  // namespace lumaro::platform
