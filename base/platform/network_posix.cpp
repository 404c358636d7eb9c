// Sockets on POSIX systems; who holds a loopback connection's far end is known on Linux.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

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

#ifdef __linux__
namespace {

constexpr int kTcpTimeWait = 6;  // the kernel's TCP_TIME_WAIT

/** The owner of a socket as the kernel lists it. A socket in TIME_WAIT, or one that no process
 *  holds (inode 0: closed by its program while its last data drains), has no owner to go by:
 *  the kernel reports uid 0 for it. */
PeerOwner ownerOf(unsigned long uid, unsigned long inode, int state) {
  if (inode == 0 || state == kTcpTimeWait) return PeerOwner::kUnknown;
  return uid == static_cast<unsigned long>(::geteuid()) ? PeerOwner::kThisUser
                                                        : PeerOwner::kOtherUser;
}

/** Closes a descriptor when it goes out of scope. */
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

/** Asks sock_diag for exactly the far end's socket; nothing when sock_diag can't answer (no
 *  netlink, or the kernel lacks the TCP part of it). */
std::optional<PeerOwner> askSockDiag(const LoopbackConnection& c) {
  Descriptor netlink{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (netlink.fd < 0) return std::nullopt;
  const timeval limit{1, 0};
  ::setsockopt(netlink.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The far end's socket: its local end is our remote end.
  std::memcpy(request.body.id.idiag_src, c.remoteAddress.data(), 4);
  request.body.id.idiag_sport = htons(c.remotePort);
  std::memcpy(request.body.id.idiag_dst, c.localAddress.data(), 4);
  request.body.id.idiag_dport = htons(c.localPort);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    const ssize_t n = ::recv(netlink.fd, answer, sizeof answer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != 1) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        // ENOENT says either "no such socket" or "no TCP part in this kernel": the table in
        // /proc tells them apart.
        return std::nullopt;
      }
      if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        return ownerOf(found->idiag_uid, found->idiag_inode, found->idiag_state);
      }
      if (message->nlmsg_type == NLMSG_DONE) return std::nullopt;
    }
  }
}

/** The same from /proc/net/tcp, whose lines read
 *  "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...", addresses as the 32-bit word
 *  in hexadecimal and ports in hexadecimal. */
PeerOwner readProcTable(const LoopbackConnection& c) {
  auto endText = [](const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
    std::uint32_t word = 0;
    std::memcpy(&word, address.data(), 4);
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(word),
                  static_cast<unsigned>(port));
    return std::string(text);
  };
  const std::string farLocal = endText(c.remoteAddress, c.remotePort);
  const std::string farRemote = endText(c.localAddress, c.localPort);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    char local[64], remote[64], queues[64], timer[64];
    unsigned state = 0;
    unsigned long retransmits = 0, uid = 0, timeout = 0, inode = 0;
    if (std::sscanf(line.c_str(), " %*[^:]: %63s %63s %x %63s %63s %lx %lu %lu %lu", local, remote,
                    &state, queues, timer, &retransmits, &uid, &timeout, &inode) != 9) {
      continue;
    }
    if (farLocal == local && farRemote == remote) {
      return ownerOf(uid, inode, static_cast<int>(state));
    }
  }
  return PeerOwner::kUnknown;
}

}  // namespace

PeerOwner loopbackPeerOwner(const LoopbackConnection& connection) {
  if (auto owner = askSockDiag(connection)) return *owner;
  return readProcTable(connection);
}
#else
PeerOwner loopbackPeerOwner(const LoopbackConnection&) {
  return PeerOwner::kUnknown;
}
#endif

}  // namespace lumaro::platform
