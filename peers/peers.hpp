// The registry of direct connections: one WebRTC peer connection per phone session, built
// from a signed offer that came through the relay, and removed when it fails, closes, is pushed
// out by newer connections of its app, or its app is unpaired. The registry knows neither the
// relay nor the program around it: it gets its songs from a RequestSource and its STUN list
// from a function, and it hands the reply to an offer back to the caller, which signs and sends
// it.
//
// Thread safety: every operation may be called from any thread. The registry lock is held only
// to read and update the registry, never while the WebRTC stack is called (closing a connection
// makes the stack call back into the registry).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "peers/webrtc.hpp"

namespace lumaro {

class LibraryPageCache;
class PictureCache;
class RequestSource;
struct SignedPayload;

/** How long an answer waits for the candidates it needs before it goes out with what it has.
 *  A STUN or TURN server a few hundred kilometres away answers in well under this (a TURN
 *  allocation takes two round trips); one that doesn't answer costs no more than this. */
inline constexpr std::chrono::milliseconds kGatheringWait{700};
/** Connections one phone app may hold; a newer one pushes out the oldest. Connections still
 *  being negotiated count too: an app can't have more of them at once. */
inline constexpr std::size_t kConnectionsPerApp = 3;
/** Offers negotiated at once, for all apps together. */
inline constexpr std::size_t kOffersAtOnce = 8;
/** How long an offer's signature is remembered, so that a replayed offer is ignored. */
inline constexpr std::chrono::minutes kReplayMemory{10};

/** The reply to an offer, still to be signed and sent to the phone: "answer" or "error", and
 *  the JSON text that goes inside the signed envelope. */
struct OfferReply {
  std::string type;
  std::string innerJson;
};

class Peers {
 public:
  /** An empty registry; the WebRTC stack starts on first use. `iceServers` is asked for the
   *  STUN list whenever a connection is made, so a changed setting takes effect at once.
   *  Connections come from `stack`, or from the process-wide stack when it is null (tests give
   *  a stack of their own). */
  Peers(std::shared_ptr<RequestSource> source,
        std::function<std::vector<webrtc::IceServer>()> iceServers,
        webrtc::Factory* stack = nullptr);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  /** Handles one "offer" envelope of an app that was paired when epoch() gave `pairedEpoch`.
   *  The checks that need no work run at once and start nothing when they fail: the signature,
   *  the offer's session and time, a replay of an envelope seen in the last 10 minutes, and the
   *  limits on offers being negotiated (then `reply` gets an "error" at once). An offer that
   *  passes is negotiated in a background task, which hands the "answer" or "error" to `reply`
   *  when it is done (candidate gathering takes up to 0.7 s). False when the offer is ignored:
   *  nothing is sent back. Outcomes are log lines. */
  bool HandleOffer(const std::string& appKey, const std::string& appName,
                   const std::string& session, const SignedPayload& envelope,
                   std::uint64_t pairedEpoch, std::function<void(const OfferReply&)> reply);
  /** A counter that CloseApp advances: an offer of an app closed after the epoch it was seen
   *  paired in is never registered. Read it where the app is seen to be paired. */
  std::uint64_t epoch() const;
  /** Drops and closes every connection of the app. */
  void CloseApp(const std::string& appKey);
  /** Registered connections, including those still negotiating or never connected. */
  std::int64_t Count() const;
  /** How each app is connected, by app key: "directly" or "through TURN", as its most recently
   *  connected registered connection is now. Apps without a connected connection are left out.
   *  Asks the stack for the candidate pair each connection uses at this moment: ICE may move a
   *  connection to another pair after it connected (often from a relayed pair to a direct one),
   *  and a connection found on another route than last reported gets a log line. Call it
   *  without holding locks that the stack's callbacks take. */
  std::map<std::string, std::string> Routes() const;

 private:
  struct Registry;
  struct PeerConn;

  /** Builds, negotiates and registers a connection; the answer SDP text. */
  Result<std::string> accept(const std::string& appKey, const std::string& appName,
                             const std::string& session, const std::string& offerSdp,
                             std::uint64_t pairedEpoch);

  std::shared_ptr<RequestSource> source_;
  std::function<std::vector<webrtc::IceServer>()> iceServers_;
  /** Null for the process-wide stack. */
  webrtc::Factory* stack_;
  /** Pictures shared by every connection, within one memory budget. */
  std::shared_ptr<PictureCache> pictures_;
  /** The compressed song-list pages of the current list, shared by every connection. */
  std::shared_ptr<LibraryPageCache> pages_;
  /** Shared with the stack's callbacks, which hold it weakly: a callback that comes after the
   *  registry is gone finds nothing to do. */
  std::shared_ptr<Registry> registry_;
};

}  // namespace lumaro
