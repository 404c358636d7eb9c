// The parts of peers/webrtc.hpp that don't need the stack itself.
#include "peers/webrtc.hpp"

namespace lumaro::webrtc {

const char* stateName(PeerState state) {
  switch (state) {
    case PeerState::kNew:
      return "new";
    case PeerState::kConnecting:
      return "connecting";
    case PeerState::kConnected:
      return "connected";
    case PeerState::kDisconnected:
      return "disconnected";
    case PeerState::kFailed:
      return "failed";
    case PeerState::kClosed:
      return "closed";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, so a compiler
  // can warn when a new state has no name here.
  return "unknown";
}

namespace {

// Gives at least one piece, even for empty text, and keeps empty ones: "a||b" split at '|' gives
// "a", "" and "b". The pieces are views into `text`, so its storage must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// For example, "a; b||c" gives two servers, one with the URLs a and b and one with c. The user
// name and credential stay empty.
std::vector<IceServer> parseIceServers(std::string_view setting) {
  std::vector<IceServer> servers;
  for (std::string_view service : split(setting, '|')) {
    IceServer server;
    for (std::string_view url : split(service, ';')) {
      url = trim(url);
      if (!url.empty()) server.urls.emplace_back(url);
    }
    if (!server.urls.empty()) servers.push_back(std::move(server));
  }
  return servers;
}

namespace {

bool isDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isHexZero(std::string_view group) {
  return !group.empty() && group.size() <= 4 &&
         group.find_first_not_of('0') == std::string_view::npos;
}

bool isIpv6Loopback(std::string_view address) {
  // Every group zero but the last, which is 1; "::" stands for any number of zero groups.
  const auto pieces = split(address, ':');
  // The shortest form, "::1", splits into "", "" and "1"; the full form has eight groups.
  if (pieces.size() < 3 || pieces.size() > 8) return false;
  const std::string_view last = pieces.back();
  // The first character that isn't '0' must be the final one: "0001" passes, "0011" doesn't.
  if (last.empty() || last.size() > 4 || last.find_first_not_of('0') != last.size() - 1 ||
      last.back() != '1') {
    return false;
  }
  bool compressed = false;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty()) {
      compressed = true;
    } else if (!isHexZero(pieces[i])) {
      return false;
    }
  }
  // Without a "::" all eight groups must be written out, so "0:0:1" is refused.
  return compressed || pieces.size() == 8;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// An empty address gives false, so a connection without a bind address has the other side's
// loopback candidates removed.
bool isLoopbackAddress(std::string_view address) {
  // A zone names an interface and would spoil the comparisons below: "::1%lo" is judged as "::1".
  if (const auto zone = address.find('%'); zone != std::string_view::npos) {
    address = address.substr(0, zone);
  }
  if (equalsIgnoringCase(address, "localhost") || equalsIgnoringCase(address, "localhost.")) {
    return true;
  }
  // An IPv4 address, also inside an IPv6 one (::ffff:127.0.0.1).
  std::string_view v4 = address;
  if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    v4 = address.substr(colon + 1);
    if (v4.find('.') != std::string_view::npos) {
      // IPv4-mapped (::ffff:a.b.c.d) or IPv4-compatible (::a.b.c.d): zero groups, then
      // perhaps ffff.
      auto groups = split(address.substr(0, colon), ':');
      if (!groups.empty() && equalsIgnoringCase(groups.back(), "ffff")) groups.pop_back();
      for (std::string_view group : groups) {
        if (!group.empty() && !isHexZero(group)) return false;
      }
    }
  }
  // A dot settles the answer here: a host name such as "music.example" fails the four-part test.
  // Text without one, such as "::1", goes on to the IPv6 check.
  if (v4.find('.') != std::string_view::npos) {
    const auto parts = split(v4, '.');
    if (parts.size() != 4) return false;
    for (std::string_view part : parts) {
      if (!isDigits(part) || part.size() > 3) return false;
    }
    return parts[0] == "127";
  }
  return isIpv6Loopback(address);
}

std::string withoutLoopbackCandidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    // The line keeps its newline, so kept lines are copied unchanged; a last line without one
    // takes all that remains, which ends the loop.
    const std::string_view line =
        sdp.substr(0, end == std::string_view::npos ? sdp.size() : end + 1);
    sdp.remove_prefix(line.size());
    bool drop = false;
    if (line.starts_with("a=candidate:")) {
      // a=candidate:<foundation> <component> <transport> <priority> <address> <port> typ ...
      std::string_view rest = line;
      while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
        rest.remove_suffix(1);
      const auto fields = split(rest, ' ');
      drop = fields.size() < 5 || isLoopbackAddress(fields[4]);
    }
    if (!drop) out += line;
  }
  return out;
}

}  // namespace lumaro::webrtc
