// Sockets on Windows: the exclusive listener, and who owns a loopback connection's far end.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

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

namespace {

/** Closes a handle when it goes out of scope. */
struct Handle {
  HANDLE handle = nullptr;
  ~Handle() {
    if (handle) ::CloseHandle(handle);
  }
};

/** The user of a process's token, copied into `sid`; false when the token can't be read. */
bool tokenUser(HANDLE process, std::vector<unsigned char>& sid) {
  Handle token;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token.handle)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.handle, TokenUser, buffer.data(), size, &size)) return false;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  sid.assign(static_cast<const unsigned char*>(user->User.Sid),
             static_cast<const unsigned char*>(user->User.Sid) + length);
  return true;
}

/** The process that owns the TCP endpoint local:localPort connected to remote:remotePort, 0 when
 *  the table names none; false when the table can't be read or holds no such connection. */
bool owningProcess(const std::array<std::uint8_t, 4>& local, std::uint16_t localPort,
                   const std::array<std::uint8_t, 4>& remote, std::uint16_t remotePort,
                   DWORD& pid) {
  DWORD localWord = 0, remoteWord = 0;
  std::memcpy(&localWord, local.data(), 4);
  std::memcpy(&remoteWord, remote.data(), 4);
  std::vector<unsigned char> table;
  DWORD size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size + 16 * sizeof(MIB_TCPROW_OWNER_PID));
    size = static_cast<DWORD>(table.size());
    result = ::GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (result != NO_ERROR) return false;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    // Ports are in network order in the low 16 bits; the upper bits are not defined.
    if (row.dwLocalAddr == localWord && (row.dwLocalPort & 0xFFFF) == ::htons(localPort) &&
        row.dwRemoteAddr == remoteWord && (row.dwRemotePort & 0xFFFF) == ::htons(remotePort)) {
      pid = row.dwOwningPid;
      return true;
    }
  }
  return false;
}

}  // namespace

PeerOwner loopbackPeerOwner(const LoopbackConnection& c) {
  // The far end is the endpoint whose local end is our remote end.
  DWORD pid = 0;
  if (!owningProcess(c.remoteAddress, c.remotePort, c.localAddress, c.localPort, pid)) {
    return PeerOwner::kUnknown;
  }
  // No process named: wine lists programs that are not its own so.
  if (pid == 0) return PeerOwner::kUnknown;
  if (pid == ::GetCurrentProcessId()) return PeerOwner::kThisUser;
  Handle process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (!process.handle) {
    // A process that ended meanwhile is no one; one we may not query is someone else's.
    return ::GetLastError() == ERROR_INVALID_PARAMETER ? PeerOwner::kUnknown
                                                       : PeerOwner::kOtherUser;
  }
  std::vector<unsigned char> theirs, ours;
  if (!tokenUser(process.handle, theirs)) return PeerOwner::kOtherUser;
  if (!tokenUser(::GetCurrentProcess(), ours)) return PeerOwner::kUnknown;
  return theirs == ours ? PeerOwner::kThisUser : PeerOwner::kOtherUser;
}

}  // namespace lumaro::platform
