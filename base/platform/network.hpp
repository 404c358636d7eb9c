// Socket options that differ between systems. network_posix.cpp and network_win.cpp implement
// it.
#pragma once

#include <cstdint>

#include "base/result.hpp"

namespace lumaro::platform {

/** Prepares a TCP socket that is about to listen so that it is the only listener on its port,
 *  while a restart still binds at once: on POSIX systems SO_REUSEADDR (a port held only by
 *  connections in TIME_WAIT is free, and two listeners never share one); on Windows
 *  SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there would let a second program take the port over.
 *  Call it after the socket is created and before it is bound. */
Status makeListenerExclusive(std::intptr_t socket);

}  // namespace lumaro::platform
