// Socket options on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>

#include "base/platform/network.hpp"
#include "base/platform/process.hpp"

namespace lumaro::platform {

Status makeListenerExclusive(std::intptr_t socket) {
  // Nobody else may bind the port while this socket holds it, not even with SO_REUSEADDR. Unlike
  // on POSIX systems, a restart binds at once without any option.
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Error("setsockopt: " + systemErrorText(WSAGetLastError()));
  }
  return Status();
}

}  // namespace lumaro::platform
