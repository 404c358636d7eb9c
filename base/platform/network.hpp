// Sockets as the system sees them: options that differ between systems, and who holds the far
// end of a loopback connection. network_posix.cpp and network_win.cpp implement it.
#pragma once

#include <array>
#include <cstdint>

#include "base/result.hpp"

namespace lumaro::platform {

/** Prepares a TCP socket that is about to listen so that it is the only listener on its port,
 *  while a restart still binds at once: on POSIX systems SO_REUSEADDR (a port held only by
 *  connections in TIME_WAIT is free, and two listeners never share one); on Windows
 *  SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there would let a second program take the port over.
 *  Call it after the socket is created and before it is bound. */
Status makeListenerExclusive(std::intptr_t socket);

/** Who holds the far end of a connection, as far as the system can tell. */
enum class PeerOwner {
  kThisUser,   // a socket of the user this program runs as
  kOtherUser,  // a socket of someone else
  kUnknown,    // the system does not say (no such table, the far end is gone or unnamed)
};

/** A TCP connection over IPv4 as this program's side of it sees it. Addresses are the four
 *  bytes in the order they are written (127.0.0.1 is {127, 0, 0, 1}). */
struct LoopbackConnection {
  std::array<std::uint8_t, 4> localAddress{};
  std::uint16_t localPort = 0;
  std::array<std::uint8_t, 4> remoteAddress{};
  std::uint16_t remotePort = 0;
};

/** Whether the far end of `connection`, accepted by this program over loopback, belongs to the
 *  user this program runs as. The far end is the socket whose own local end is this
 *  connection's remote end. Linux: the owner of that socket, asked of the kernel through
 *  sock_diag (with /proc/net/tcp where sock_diag is missing); a socket no process holds any
 *  longer is kUnknown. Windows: the process that owns that end in the system's TCP table, and
 *  its token's user compared with this process's; a process that may not be opened for a query
 *  belongs to someone else. Elsewhere, and where the system names no owner (wine names none for
 *  programs that are not its own), kUnknown. Safe to call from any thread. */
PeerOwner loopbackPeerOwner(const LoopbackConnection& connection);

}  // namespace lumaro::platform
