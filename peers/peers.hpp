// The registry of direct connections: one WebRTC peer connection per phone session, built
// from a signed offer that came through the relay, answered through the relay, and removed when
// it fails, closes, is pushed out by newer connections of its app, or its app is unpaired.
//
// Thread safety: every operation may be called from any thread. The registry lock is held only
// to read and update the registry, never while the WebRTC stack is called (closing a connection
// makes the stack call back into the registry).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "peers/webrtc.hpp"

namespace lumaro {

class Relay;
class RequestSource;
class Service;
struct SignedPayload;

/** How long an answer waits for candidate gathering before it goes out with what it has. */
inline constexpr std::chrono::seconds kGatheringWait{5};
/** Connections one phone app may hold; a newer one pushes out the oldest. */
inline constexpr std::size_t kConnectionsPerApp = 3;

class Peers {
 public:
  /** newPeers: an empty registry and the WebRTC stack (started on first use). */
  explicit Peers(Service& svc);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  /** Handles one "offer" envelope of a paired app: verifies it, builds the connection and
   *  replies through `relay` with a signed "answer" or "error". Outcomes are log lines. */
  void HandleOffer(const Context& ctx, const Relay& relay, const std::string& appKey,
                   const std::string& appName, const std::string& session,
                   const SignedPayload& envelope);
  /** Drops and closes every connection of the app. */
  void CloseApp(const std::string& appKey);
  /** Registered connections, including those still negotiating or never connected. */
  std::int64_t Count() const;

  /** Builds, negotiates and registers a connection; the answer SDP text. */
  Result<std::string> accept(const std::string& appKey, const std::string& appName,
                             const std::string& session, const std::string& offerSdp);

 private:
  struct Registry;
  struct PeerConn;

  std::vector<webrtc::IceServer> iceServers();
  void reply(const Context& ctx, const Relay& relay, const std::string& appKey,
             const std::string& appName, const std::string& session, const std::string& type,
             const std::string& innerJson);

  Service& svc_;
  std::shared_ptr<RequestSource> source_;
  /** Shared with the stack's callbacks, which hold it weakly: a callback that comes after the
   *  registry is gone finds nothing to do. */
  std::shared_ptr<Registry> registry_;
};

}  // namespace lumaro
