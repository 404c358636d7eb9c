// The WebRTC stack as the rest of the program sees it: peer connections that carry data
// channels only, no audio or video. Only peers/webrtc_stack.cpp includes the stack's own
// headers (libdatachannel, built from third_party/), so the stack can be replaced without
// touching its users.
//
// Threads: the stack runs a pool of its own threads (as many as the cores, 2 to 4), shared by
// every connection, plus one thread that polls all ICE sockets and two for SCTP (timers and
// association upkeep); a connection adds no thread of its own. Callbacks are called on those
// threads (the pool, or the ICE thread for some state changes), those of different channels
// possibly at the same time. A callback must not block: while it runs, other connections'
// events may wait. Every operation below may be called from any thread, including from inside a
// callback, and none of them waits for the network: applying a description, creating the local
// one and opening a channel all return as soon as the step is taken, and the end of candidate
// gathering is a Context to wait on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"

namespace lumaro::webrtc {

/** The overall state of a peer connection, as the stack reports it. kDisconnected, kFailed
 *  and kClosed are final: the connection is closed after any of them. */
enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

const char* stateName(PeerState state);

/** One entry of the ICE server list: the URLs of one STUN or TURN service, and for TURN the
 *  user name and credential it wants (empty for STUN). The credential is a secret: it is never
 *  logged, and one handed out by the relay is never saved. */
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  bool operator==(const IceServer&) const = default;
};

/** The ICE server list of the build-time setting: ';' between the URLs of one service, '|'
 *  between services. Empty pieces are skipped. */
std::vector<IceServer> parseIceServers(std::string_view setting);

class DataChannel {
 public:
  struct Callbacks {
    /** The buffered amount fell from above the low threshold to the threshold or below. */
    std::function<void()> bufferedAmountLow;
    /** The channel is open; called from setCallbacks when it already is. */
    std::function<void()> open;
    /** The channel has closed; called once. */
    std::function<void()> close;
    /** One incoming message; `binary` tells a binary message from a text message. */
    std::function<void(bool binary, std::string_view data)> message;
  };

  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual void setBufferedAmountLowThreshold(std::uint64_t bytes) = 0;
  /** Starts delivering events to `callbacks`. Messages that arrived before are delivered
   *  during this call, on the calling thread, and an open channel reports its open event.
   *  Call it once. */
  virtual void setCallbacks(Callbacks callbacks) = 0;
  /** Bytes handed to send and not yet passed on to the network transport. */
  virtual std::uint64_t bufferedAmount() const = 0;
  /** Queues one binary message; an error when the channel can't take it (not open, closed, or
   *  the message is larger than the other side accepts: 256 KiB for browsers and this stack,
   *  64 KiB for peers that don't say). */
  virtual Status sendBinary(std::string_view bytes) = 0;
  /** Queues one text message. */
  virtual Status sendText(std::string_view text) = 0;
  virtual void close() = 0;
};

/** An SDP description with its type ("offer" or "answer"). */
struct SessionDescription {
  std::string type;
  std::string sdp;
};

class PeerConnection {
 public:
  struct Callbacks {
    /** A data channel that the other side opened. */
    std::function<void(std::shared_ptr<DataChannel>)> dataChannel;
    /** Every change of the overall connection state. */
    std::function<void(PeerState)> stateChange;
  };

  virtual ~PeerConnection() = default;

  /** Registers the callbacks; events before this call are not reported, so call it before
   *  applying a description. */
  virtual void setCallbacks(Callbacks callbacks) = 0;

  /** Applies the other side's offer or answer. An error when the description is malformed
   *  or can't be applied (no ICE credentials, no fingerprint, no data-channel section). */
  virtual Status setRemoteDescription(const SessionDescription& description) = 0;
  /** Creates this side's description and applies it: the answer when an offer was applied,
   *  else an offer (the offering side opens its channels first). Starts candidate gathering. */
  virtual Status setLocalDescription() = 0;

  /** A context that is cancelled when ICE candidate gathering has completed. */
  virtual Context gatheringComplete() const = 0;
  /** A context that is cancelled once the candidates a connection needs are in: a
   *  server-reflexive one when ICE servers are configured, and a relayed one when a TURN server
   *  is; or when gathering has completed, whatever it brought. A server that doesn't answer
   *  keeps gathering going for seconds, but not this. */
  virtual Context candidatesReady() const = 0;
  /** Whether the candidate pair in use goes through a TURN server (a relayed candidate on
   *  either side); none while no pair is in use. */
  virtual std::optional<bool> throughRelay() const = 0;
  /** The local description's SDP text with the candidates gathered so far. */
  virtual Result<std::string> localDescription() const = 0;

  /** Opens a data channel (the offering side does this before setLocalDescription). */
  virtual Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) = 0;

  /** Closes the connection and its data channels. Safe to call more than once. */
  virtual void close() = 0;
};

/** What one peer connection uses. */
struct ConnectionConfig {
  /** STUN and TURN services: STUN for this computer's public address, TURN for a relayed
   *  address where no direct path exists. Every STUN URL is asked (the first four, each for its
   *  IPv4 and IPv6 address), and the first two TURN URLs the stack can use (UDP ones); URLs it
   *  can't read are left out. */
  std::vector<IceServer> iceServers;
  /** The one local address to gather candidates on; empty for every interface except the
   *  loopback one. Tests set "127.0.0.1": only then is a loopback candidate offered, and only
   *  then are the other side's loopback candidates accepted. */
  std::string bindAddress;
};

/** Whether `address` (a numeric IPv4 or IPv6 address, or a host name) is on the loopback
 *  interface: 127.0.0.0/8, ::1, ::ffff:127.x.y.z, "localhost". */
bool isLoopbackAddress(std::string_view address);

/** Drops the candidates of loopback addresses (127.0.0.0/8, ::1) from an SDP text: a remote
 *  peer must not make this computer send connectivity checks to its own loopback services. */
std::string withoutLoopbackCandidates(std::string_view sdp);

/** Creates peer connections. One exists per process; the stack's threads live until the
 *  process ends, which is also when direct connections end. */
class Factory {
 public:
  virtual ~Factory() = default;

  /** The process-wide factory, created on first use. Every connection has the ICE timers of
   *  direct connections: a connectivity check every 2 s while connected, failed after 30 s
   *  without answers, and a set-up that fails when no check has succeeded within 30 s. (The
   *  stack has no recoverable "disconnected" state: a connection that stops answering stays
   *  connected until it fails.) An error when the stack can't start. */
  static Result<Factory*> shared();

  virtual Result<std::shared_ptr<PeerConnection>> createPeerConnection(
      const ConnectionConfig& config) = 0;
};

}  // namespace lumaro::webrtc
