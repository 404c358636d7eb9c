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
  return "unknown";
}

namespace {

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

}  // namespace lumaro::webrtc
