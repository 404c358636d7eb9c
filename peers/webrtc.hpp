// The WebRTC stack as the rest of the program sees it: peer connections that carry data
// channels only, no audio or video. Only peers/webrtc_stack.cpp includes the stack's own
// headers, so the stack can be replaced without touching its users.
//
// Threads: the stack runs its own threads. Every callback below is called on the stack's
// signalling thread, one at a time; a callback must not block and must not call the waiting
// operations of PeerConnection (setRemoteDescription, createAnswer, createOffer,
// setLocalDescription), which fail with an error when called there. Every other operation may
// be called from any thread, including from inside a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"

namespace lumaro::webrtc {

/** The overall state of a peer connection, as the stack reports it. */
enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

const char* stateName(PeerState state);

/** One entry of the ICE server list: the URLs of one STUN service, no credentials. */
struct IceServer {
  std::vector<std::string> urls;
};

/** The ICE server list of the build-time setting: ';' between the URLs of one service, '|'
 *  between services. Empty pieces are skipped. */
std::vector<IceServer> parseIceServers(std::string_view setting);

class DataChannel {
 public:
  struct Callbacks {
    /** The buffered amount fell from above the low threshold to the threshold or below. */
    std::function<void()> bufferedAmountLow;
    /** The channel is open; called at once (on the signalling thread) when it already is. */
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
   *  after this call. Call it once. */
  virtual void setCallbacks(Callbacks callbacks) = 0;
  /** Bytes handed to send and not yet passed on to the network transport. */
  virtual std::uint64_t bufferedAmount() const = 0;
  /** Queues one binary message; an error when the channel can't take it (not open, closed). */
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

  /** The waiting operations: each returns when the stack has finished the step. */
  virtual Status setRemoteDescription(const SessionDescription& description) = 0;
  virtual Result<SessionDescription> createAnswer() = 0;
  virtual Result<SessionDescription> createOffer() = 0;
  /** Applies a description made by createAnswer or createOffer; starts candidate gathering. */
  virtual Status setLocalDescription(const SessionDescription& description) = 0;

  /** A context that is cancelled when ICE candidate gathering has completed. Obtain it before
   *  setLocalDescription to be sure to see the end of the gathering it starts. */
  virtual Context gatheringComplete() const = 0;
  /** The current local description's SDP text with the candidates gathered so far. */
  virtual Result<std::string> localDescription() const = 0;

  /** Opens a data channel (the offering side does this before createOffer). */
  virtual Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) = 0;

  /** Closes the connection and its data channels. Safe to call more than once. */
  virtual void close() = 0;
};

/** Creates peer connections. One exists per process; its threads live until the process ends,
 *  which is also when direct connections end. */
class Factory {
 public:
  virtual ~Factory() = default;

  /** The process-wide factory, created on first use with the ICE timers of direct connections
   *  (disconnected after 10 s without answers, failed after 30 s, a check every 2 s while
   *  connected). An error when the stack can't start. */
  static Result<Factory*> shared();

  virtual Result<std::shared_ptr<PeerConnection>> createPeerConnection(
      const std::vector<IceServer>& iceServers) = 0;
};

}  // namespace lumaro::webrtc
