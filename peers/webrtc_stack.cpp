// The WebRTC interface of peers/webrtc.hpp on libdatachannel (third_party/): libjuice for ICE,
// usrsctp for the data channels' SCTP, OpenSSL for DTLS.
//
// Every call into the stack is wrapped: it reports misuse and malformed input by throwing, and
// nothing a remote peer sends may end the process, so every exception stops here and becomes
// an Error.
#include <rtc/rtc.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "peers/webrtc.hpp"

namespace lumaro::webrtc {

namespace {

// The largest packet the stack sends (IP and UDP headers included). Its default of 1280 fits
// every path; a larger one carries more bytes per system call, the stack's main cost, but would
// be lost on paths with a smaller MTU (tunnels, some mobile networks), and anything above 4096
// stalls since libjuice receives into 4096-byte buffers.
constexpr std::size_t kMtu = 1280;

// The most threads of the stack's pool.
constexpr unsigned kMaxPoolThreads = 4;

std::string describe(const std::exception& e) {
  std::string text = e.what();
  return text.empty() ? "the WebRTC stack failed" : text;
}

PeerState fromStack(rtc::PeerConnection::State state) {
  using S = rtc::PeerConnection::State;
  switch (state) {
    case S::New:
      return PeerState::kNew;
    case S::Connecting:
      return PeerState::kConnecting;
    case S::Connected:
      return PeerState::kConnected;
    case S::Disconnected:
      return PeerState::kDisconnected;
    case S::Failed:
      return PeerState::kFailed;
    case S::Closed:
      return PeerState::kClosed;
  }
  return PeerState::kNew;
}

// --- data channel ---

/**
 * One data channel. The stack's callbacks hold this object weakly; the user's callbacks are
 * dropped after the close event, which breaks the cycle between a channel and its owner (whose
 * callbacks usually hold it).
 */
class StackDataChannel final : public DataChannel,
                               public std::enable_shared_from_this<StackDataChannel> {
 public:
  explicit StackDataChannel(std::shared_ptr<rtc::DataChannel> dc) : dc_(std::move(dc)) {
    try {
      label_ = dc_->label();
    } catch (...) {
    }
  }

  std::string label() const override { return label_; }

  void setBufferedAmountLowThreshold(std::uint64_t bytes) override {
    try {
      dc_->setBufferedAmountLowThreshold(static_cast<std::size_t>(bytes));
    } catch (...) {
    }
  }

  void setCallbacks(Callbacks callbacks) override {
    {
      std::lock_guard lock(mu_);
      callbacks_ = std::make_shared<const Callbacks>(std::move(callbacks));
    }
    const std::weak_ptr<StackDataChannel> weak = weak_from_this();
    try {
      dc_->onBufferedAmountLow([weak] {
        if (auto self = weak.lock()) {
          auto cbs = self->callbacks();
          if (cbs && cbs->bufferedAmountLow) cbs->bufferedAmountLow();
        }
      });
      dc_->onOpen([weak] {
        if (auto self = weak.lock()) self->notifyOpen();
      });
      dc_->onClosed([weak] {
        if (auto self = weak.lock()) self->notifyClosed();
      });
      // Messages are taken out of the stack's queue rather than through its message callback,
      // which would copy each one; the drain below delivers those that arrived before.
      dc_->onAvailable([weak] {
        if (auto self = weak.lock()) self->drain();
      });
      drain();
      if (dc_->isOpen()) notifyOpen();
      if (dc_->isClosed()) notifyClosed();
    } catch (...) {
      notifyClosed();
    }
  }

  std::uint64_t bufferedAmount() const override {
    try {
      return dc_->bufferedAmount();
    } catch (...) {
      return 0;
    }
  }

  Status sendBinary(std::string_view bytes) override { return send(bytes, true); }
  Status sendText(std::string_view text) override { return send(text, false); }

  void close() override {
    try {
      dc_->close();
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<const Callbacks> callbacks() const {
    std::lock_guard lock(mu_);
    return callbacks_;
  }

  /** Delivers the queued messages in order; one drain at a time. */
  void drain() {
    std::lock_guard lock(drainMu_);
    while (auto message = dc_->receive()) {
      auto cbs = callbacks();
      if (!cbs || !cbs->message) continue;
      if (const auto* bytes = std::get_if<rtc::binary>(&*message)) {
        cbs->message(true,
                     std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      } else if (const auto* text = std::get_if<std::string>(&*message)) {
        cbs->message(false, *text);
      }
    }
  }

  void notifyOpen() {
    if (openReported_.exchange(true)) return;
    auto cbs = callbacks();
    if (cbs && cbs->open) cbs->open();
  }

  void notifyClosed() {
    if (closeReported_.exchange(true)) return;
    // Nothing follows a close: dropping the callbacks releases whatever they hold.
    std::shared_ptr<const Callbacks> cbs;
    {
      std::lock_guard lock(mu_);
      cbs.swap(callbacks_);
    }
    if (cbs && cbs->close) cbs->close();
  }

  Status send(std::string_view bytes, bool binary) {
    // send() returns false when the message was queued behind others rather than passed on at
    // once; that is not a failure. It throws when the channel is closed or the message is over
    // the size both sides agreed.
    try {
      if (!dc_->isOpen()) return Error("the data channel is not open");
      if (bytes.size() > dc_->maxMessageSize()) {
        return Error("the message is larger than the peer accepts (" +
                     std::to_string(dc_->maxMessageSize()) + " bytes)");
      }
      if (binary) {
        dc_->send(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
      } else {
        dc_->send(std::string(bytes));
      }
      return Status();
    } catch (const std::exception& e) {
      return Error("the data channel couldn't send: " + describe(e));
    } catch (...) {
      return Error("the WebRTC stack failed");
    }
  }

  const std::shared_ptr<rtc::DataChannel> dc_;
  std::string label_;
  std::atomic<bool> openReported_{false};
  std::atomic<bool> closeReported_{false};
  std::mutex drainMu_;
  mutable std::mutex mu_;
  std::shared_ptr<const Callbacks> callbacks_;  // guarded by mu_
};

// --- peer connection ---

/** The user's callbacks of one connection, shared with the stack's callbacks so that those
 *  never reach into a connection object that was released. */
struct ConnectionEvents {
  std::mutex mu;
  std::shared_ptr<const PeerConnection::Callbacks> callbacks;  // guarded by mu

  std::shared_ptr<const PeerConnection::Callbacks> get() {
    std::lock_guard lock(mu);
    return callbacks;
  }
};

/** Which kinds of local candidates have been gathered, against the kinds the configured servers
 *  can bring; tells when the candidates a connection needs are in. */
struct GatheringProgress {
  GatheringProgress(bool wantReflexive, bool wantRelayed, Canceller markReady)
      : wantReflexive(wantReflexive), wantRelayed(wantRelayed), markReady(std::move(markReady)) {}

  void gathered(rtc::Candidate::Type type) {
    {
      std::lock_guard lock(mu);
      if (type == rtc::Candidate::Type::ServerReflexive) reflexive = true;
      if (type == rtc::Candidate::Type::Relayed) relayed = true;
      if ((wantReflexive && !reflexive) || (wantRelayed && !relayed)) return;
    }
    markReady();
  }

  const bool wantReflexive;
  const bool wantRelayed;
  const Canceller markReady;
  std::mutex mu;
  bool reflexive = false;  // guarded by mu
  bool relayed = false;    // guarded by mu
};

class StackPeerConnection final : public PeerConnection {
 public:
  StackPeerConnection(std::shared_ptr<rtc::PeerConnection> pc, bool acceptLoopback,
                      bool wantReflexive, bool wantRelayed)
      : pc_(std::move(pc)), acceptLoopback_(acceptLoopback) {
    auto [gathered, markGathered] = Context().withCancel();
    gathered_ = gathered;
    auto [ready, markReady] = Context().withCancel();
    ready_ = ready;
    auto progress = std::make_shared<GatheringProgress>(wantReflexive, wantRelayed, markReady);
    // The stack's callbacks hold the events, never this object: the connection may be released
    // while one of them runs.
    pc_->onGatheringStateChange(
        [markGathered, markReady](rtc::PeerConnection::GatheringState state) {
          if (state != rtc::PeerConnection::GatheringState::Complete) return;
          markGathered();
          markReady();
        });
    pc_->onLocalCandidate([progress](const rtc::Candidate& candidate) {
      try {
        progress->gathered(candidate.type());
      } catch (...) {
      }
    });
    pc_->onStateChange([events = events_](rtc::PeerConnection::State state) {
      auto cbs = events->get();
      if (cbs && cbs->stateChange) cbs->stateChange(fromStack(state));
    });
    pc_->onDataChannel([events = events_](std::shared_ptr<rtc::DataChannel> dc) {
      auto wrapped = std::make_shared<StackDataChannel>(std::move(dc));
      auto cbs = events->get();
      if (cbs && cbs->dataChannel) {
        cbs->dataChannel(std::move(wrapped));
      } else {
        wrapped->close();
      }
    });
  }

  ~StackPeerConnection() override { close(); }

  void setCallbacks(Callbacks callbacks) override {
    std::lock_guard lock(events_->mu);
    events_->callbacks = std::make_shared<const Callbacks>(std::move(callbacks));
  }

  Status setRemoteDescription(const SessionDescription& description) override {
    if (description.type != "offer" && description.type != "answer") {
      return Error("unknown description type " + description.type);
    }
    try {
      rtc::Description parsed(
          acceptLoopback_ ? description.sdp : withoutLoopbackCandidates(description.sdp),
          description.type);
      pc_->setRemoteDescription(std::move(parsed));
      return Status();
    } catch (const std::exception& e) {
      return Error(describe(e));
    } catch (...) {
      return Error("the WebRTC stack failed");
    }
  }

  Status setLocalDescription() override {
    try {
      pc_->setLocalDescription();
      return Status();
    } catch (const std::exception& e) {
      return Error(describe(e));
    } catch (...) {
      return Error("the WebRTC stack failed");
    }
  }

  Context gatheringComplete() const override { return gathered_; }
  Context candidatesReady() const override { return ready_; }

  Result<std::string> localDescription() const override {
    try {
      auto local = pc_->localDescription();
      if (!local) return Error("there is no local description yet");
      return std::string(*local);
    } catch (const std::exception& e) {
      return Error(describe(e));
    } catch (...) {
      return Error("the WebRTC stack failed");
    }
  }

  std::optional<bool> throughRelay() const override {
    try {
      rtc::Candidate local, remote;
      if (!pc_->getSelectedCandidatePair(&local, &remote)) return std::nullopt;
      return local.type() == rtc::Candidate::Type::Relayed ||
             remote.type() == rtc::Candidate::Type::Relayed;
    } catch (...) {
      return std::nullopt;
    }
  }

  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) override {
    try {
      return std::shared_ptr<DataChannel>(
          std::make_shared<StackDataChannel>(pc_->createDataChannel(label)));
    } catch (const std::exception& e) {
      return Error(describe(e));
    } catch (...) {
      return Error("the WebRTC stack failed");
    }
  }

  void close() override {
    try {
      pc_->close();
    } catch (...) {
    }
  }

 private:
  const std::shared_ptr<rtc::PeerConnection> pc_;
  const bool acceptLoopback_;
  const std::shared_ptr<ConnectionEvents> events_ = std::make_shared<ConnectionEvents>();
  Context gathered_;
  Context ready_;
};

// --- factory ---

rtc::LogLevel logLevel() {
  const char* set = std::getenv("LUMARO_WEBRTC_LOG");
  const int level = set != nullptr ? std::atoi(set) : 0;
  switch (level) {
    case 1:
      return rtc::LogLevel::Warning;
    case 2:
      return rtc::LogLevel::Info;
    case 3:
      return rtc::LogLevel::Debug;
    case 4:
    case 5:
      return rtc::LogLevel::Verbose;
    default:
      return rtc::LogLevel::None;
  }
}

class StackFactory final : public Factory {
 public:
  Status start() {
    try {
      // The stack logs nothing that helps a user, and by default would log to standard error.
      // LUMARO_WEBRTC_LOG=1 (warnings) to 5 (verbose) turns its log on, on standard error.
      rtc::InitLogger(logLevel());
      // The stack's pool runs every connection's work; a few threads are plenty for the
      // phones of one household, whatever the number of cores.
      const unsigned cores = std::thread::hardware_concurrency();
      rtc::SetThreadPoolSize(std::clamp(cores, 2u, kMaxPoolThreads));
      rtc::Preload();
      return Status();
    } catch (const std::exception& e) {
      return Error("the WebRTC stack couldn't start: " + describe(e));
    } catch (...) {
      return Error("the WebRTC stack failed");
    }
  }

  Result<std::shared_ptr<PeerConnection>> createPeerConnection(
      const ConnectionConfig& config) override {
    try {
      rtc::Configuration rtcConfig;
      for (const IceServer& server : config.iceServers) {
        for (const std::string& url : server.urls) {
          // A URL the stack can't read is left out rather than failing the connection: the
          // others may still work, and the stack's message would repeat the URL, which may hold
          // a password (the old "turn:user:pass@host" form).
          std::optional<rtc::IceServer> entry;
          try {
            entry.emplace(url);
          } catch (const std::exception&) {
            continue;
          }
          // Credentials travel as fields, never inside a URL.
          if (!server.username.empty()) entry->username = server.username;
          if (!server.credential.empty()) entry->password = server.credential;
          rtcConfig.iceServers.push_back(std::move(*entry));
        }
      }
      // Every server can tell this computer's public address (a TURN server answers an
      // allocation with it too); only a TURN server brings a relayed candidate.
      const bool wantReflexive = !rtcConfig.iceServers.empty();
      const bool wantRelayed =
          std::any_of(rtcConfig.iceServers.begin(), rtcConfig.iceServers.end(),
                      [](const rtc::IceServer& s) { return s.type == rtc::IceServer::Type::Turn; });
      if (!config.bindAddress.empty()) rtcConfig.bindAddress = config.bindAddress;
      rtcConfig.mtu = kMtu;
      // Each side creates its description when told, after its callbacks are in place.
      rtcConfig.disableAutoNegotiation = true;
      auto pc = std::make_shared<rtc::PeerConnection>(std::move(rtcConfig));
      return std::shared_ptr<PeerConnection>(std::make_shared<StackPeerConnection>(
          std::move(pc), isLoopbackAddress(config.bindAddress), wantReflexive, wantRelayed));
    } catch (const std::exception& e) {
      return Error("the peer connection couldn't be created: " + describe(e));
    } catch (...) {
      return Error("the WebRTC stack failed");
    }
  }
};

}  // namespace

Result<Factory*> Factory::shared() {
  // Never destroyed: connections may close in background tasks that outlive any owner.
  static const Result<Factory*> shared = []() -> Result<Factory*> {
    auto* factory = new StackFactory();
    if (Status started = factory->start(); !started) return started.error();
    return static_cast<Factory*>(factory);
  }();
  return shared;
}

}  // namespace lumaro::webrtc
