// The WebRTC interface of peers/webrtc.hpp on Debian's packaged snapshot of Google's native
// WebRTC library (libtgowt), with its built-in dcSCTP data-channel transport.
//
// This file must be compiled without NDEBUG: the library is built with its debug checks on, and
// some of its classes have members only in such builds, so inline accessors would read the
// wrong offsets otherwise (peers/CMakeLists.txt takes care of it).
#include <atomic>
#include <future>
#include <mutex>
#include <optional>

#include <api/create_peerconnection_factory.h>
#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/transport/field_trial_based_config.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>

#include "peers/webrtc.hpp"

namespace lumaro::webrtc {

namespace {

// ICE timers of every direct connection: disconnected after 10 s without answers to checks,
// failed after 30 s, and a check every 2 s on a working connection keeps it alive. The stack's
// own keep-alive setting for STUN candidates is left alone: setting it makes this snapshot
// crash while applying a remote description.
constexpr int kIceUnwritableTimeoutMs = 10'000;
constexpr int kIceInactiveTimeoutMs = 30'000;
constexpr int kIceStrongCheckIntervalMs = 2'000;

std::string errorText(const ::webrtc::RTCError& error) {
  std::string text = error.message();
  if (text.empty()) text = ::webrtc::ToString(error.type());
  return text;
}

PeerState fromStack(::webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = ::webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case S::kNew:
      return PeerState::kNew;
    case S::kConnecting:
      return PeerState::kConnecting;
    case S::kConnected:
      return PeerState::kConnected;
    case S::kDisconnected:
      return PeerState::kDisconnected;
    case S::kFailed:
      return PeerState::kFailed;
    case S::kClosed:
      return PeerState::kClosed;
  }
  return PeerState::kNew;
}

Result<std::unique_ptr<::webrtc::SessionDescriptionInterface>> parseDescription(
    const SessionDescription& description) {
  auto type = ::webrtc::SdpTypeFromString(description.type);
  if (!type) return Error("unknown description type " + description.type);
  ::webrtc::SdpParseError parseError;
  auto parsed = ::webrtc::CreateSessionDescription(*type, description.sdp, &parseError);
  if (!parsed) {
    std::string text = parseError.description;
    if (text.empty()) text = "the description can't be parsed";
    if (!parseError.line.empty()) text += " (at \"" + parseError.line + "\")";
    return Error(std::move(text));
  }
  return parsed;
}

/** Waits for the stack's completion callback of one step and carries its outcome. */
class CreateObserver : public ::webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(::webrtc::SessionDescriptionInterface* desc) override {
    std::unique_ptr<::webrtc::SessionDescriptionInterface> owned(desc);
    SessionDescription out;
    out.type = ::webrtc::SdpTypeToString(owned->GetType());
    owned->ToString(&out.sdp);
    promise_.set_value(std::move(out));
  }
  void OnFailure(::webrtc::RTCError error) override { promise_.set_value(Error(errorText(error))); }
  std::future<Result<SessionDescription>> future() { return promise_.get_future(); }

 private:
  std::promise<Result<SessionDescription>> promise_;
};

class SetRemoteObserver : public ::webrtc::SetRemoteDescriptionObserverInterface {
 public:
  void OnSetRemoteDescriptionComplete(::webrtc::RTCError error) override {
    promise_.set_value(error.ok() ? Status() : Status(Error(errorText(error))));
  }
  std::future<Status> future() { return promise_.get_future(); }

 private:
  std::promise<Status> promise_;
};

class SetLocalObserver : public ::webrtc::SetLocalDescriptionObserverInterface {
 public:
  void OnSetLocalDescriptionComplete(::webrtc::RTCError error) override {
    promise_.set_value(error.ok() ? Status() : Status(Error(errorText(error))));
  }
  std::future<Status> future() { return promise_.get_future(); }

 private:
  std::promise<Status> promise_;
};

/** Runs `fn` on the signalling thread and waits for it; runs it at once when already there (the
 *  stack forbids a thread's blocking calls to itself). */
template <typename Fn>
void onSignaling(rtc::Thread* signaling, Fn&& fn) {
  if (signaling->IsCurrent()) {
    fn();
  } else {
    signaling->BlockingCall(std::forward<Fn>(fn));
  }
}

const Error kOnSignalingThread("this step can't wait on the stack's own thread");

// --- data channel ---

/**
 * One data channel. The stack reports how many bytes it passed on to the transport
 * (OnBufferedAmountChange) but has no low-threshold event, so this class keeps the buffered
 * amount itself, as browsers do: a send adds the message's size before it is handed over, each
 * report subtracts what went out, and the low event fires when the amount falls from above the
 * threshold to the threshold or below.
 */
class StackDataChannel final : public DataChannel, public ::webrtc::DataChannelObserver {
 public:
  StackDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc, rtc::Thread* signaling)
      : dc_(std::move(dc)), signaling_(signaling) {}

  ~StackDataChannel() override {
    // The stack holds a plain pointer to this observer: unregister on its thread before going.
    auto dc = dc_;
    onSignaling(signaling_, [&] {
      if (registered_) dc->UnregisterObserver();
    });
  }

  std::string label() const override { return dc_->label(); }

  void setBufferedAmountLowThreshold(std::uint64_t bytes) override { lowThreshold_ = bytes; }

  void setCallbacks(Callbacks callbacks) override {
    {
      std::lock_guard lock(mu_);
      callbacks_ = std::make_shared<const Callbacks>(std::move(callbacks));
    }
    // On the signalling thread, so that no state change slips between the check and the
    // registration; registering delivers messages that the stack kept until now.
    onSignaling(signaling_, [&] {
      registered_ = true;
      dc_->RegisterObserver(this);
      if (dc_->state() == ::webrtc::DataChannelInterface::kOpen) notifyOpen();
    });
  }

  std::uint64_t bufferedAmount() const override {
    const std::int64_t amount = buffered_.load();
    return amount > 0 ? static_cast<std::uint64_t>(amount) : 0;
  }

  Status sendBinary(std::string_view bytes) override { return send(bytes, true); }
  Status sendText(std::string_view text) override { return send(text, false); }

  void close() override { dc_->Close(); }

  // --- DataChannelObserver, on the signalling thread ---

  void OnStateChange() override {
    switch (dc_->state()) {
      case ::webrtc::DataChannelInterface::kOpen:
        notifyOpen();
        break;
      case ::webrtc::DataChannelInterface::kClosed: {
        if (closeReported_) break;
        closeReported_ = true;
        // Nothing follows a close: dropping the callbacks here releases whatever they hold
        // (usually the owner of this channel), which breaks the cycle between the two.
        std::shared_ptr<const Callbacks> cbs;
        {
          std::lock_guard lock(mu_);
          cbs.swap(callbacks_);
        }
        if (cbs && cbs->close) cbs->close();
        return;  // `this` may be gone once cbs is released
      }
      default:
        break;
    }
  }

  void OnMessage(const ::webrtc::DataBuffer& buffer) override {
    auto cbs = callbacks();
    if (!cbs || !cbs->message) return;
    cbs->message(buffer.binary, std::string_view(buffer.data.cdata<char>(), buffer.size()));
  }

  void OnBufferedAmountChange(uint64_t sent) override {
    const auto amount = static_cast<std::int64_t>(sent);
    const std::int64_t before = buffered_.fetch_sub(amount);
    const std::int64_t after = before - amount;
    const auto threshold = static_cast<std::int64_t>(lowThreshold_.load());
    if (before > threshold && after <= threshold) {
      auto cbs = callbacks();
      if (cbs && cbs->bufferedAmountLow) cbs->bufferedAmountLow();
    }
  }

 private:
  std::shared_ptr<const Callbacks> callbacks() const {
    std::lock_guard lock(mu_);
    return callbacks_;
  }

  void notifyOpen() {
    if (openReported_) return;
    openReported_ = true;
    auto cbs = callbacks();
    if (cbs && cbs->open) cbs->open();
  }

  Status send(std::string_view bytes, bool binary) {
    // Counted before the hand-over: the stack may report the message as sent before Send
    // returns.
    const auto size = static_cast<std::int64_t>(bytes.size());
    buffered_.fetch_add(size);
    ::webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), binary);
    if (dc_->Send(buffer)) return Status();
    buffered_.fetch_sub(size);
    return Error(dc_->state() == ::webrtc::DataChannelInterface::kOpen
                     ? "the data channel couldn't queue the message"
                     : "the data channel is not open");
  }

  const rtc::scoped_refptr<::webrtc::DataChannelInterface> dc_;
  rtc::Thread* const signaling_;
  std::atomic<std::int64_t> buffered_{0};
  std::atomic<std::uint64_t> lowThreshold_{0};

  mutable std::mutex mu_;
  std::shared_ptr<const Callbacks> callbacks_;  // guarded by mu_

  // Touched only on the signalling thread.
  bool registered_ = false;
  bool openReported_ = false;
  bool closeReported_ = false;
};

// --- peer connection ---

/** Receives the peer connection's events. Kept apart from the connection object so that its
 *  lifetime can be tied to the stack's connection (the stack holds a plain pointer to it). */
class ConnectionObserver final : public ::webrtc::PeerConnectionObserver {
 public:
  explicit ConnectionObserver(rtc::Thread* signaling) : signaling_(signaling) {
    auto [ctx, cancel] = Context().withCancel();
    gathered_ = ctx;
    markGathered_ = cancel;
  }

  void setCallbacks(PeerConnection::Callbacks callbacks) {
    std::lock_guard lock(mu_);
    callbacks_ = std::make_shared<const PeerConnection::Callbacks>(std::move(callbacks));
  }

  const Context& gathered() const { return gathered_; }

  void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceCandidate(const ::webrtc::IceCandidateInterface*) override {}

  void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state == ::webrtc::PeerConnectionInterface::kIceGatheringComplete) markGathered_();
  }

  void OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    auto cbs = callbacks();
    if (cbs && cbs->stateChange) cbs->stateChange(fromStack(state));
  }

  void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) override {
    auto wrapped = std::make_shared<StackDataChannel>(std::move(channel), signaling_);
    auto cbs = callbacks();
    if (cbs && cbs->dataChannel) cbs->dataChannel(std::move(wrapped));
  }

 private:
  std::shared_ptr<const PeerConnection::Callbacks> callbacks() const {
    std::lock_guard lock(mu_);
    return callbacks_;
  }

  rtc::Thread* const signaling_;
  Context gathered_;
  Canceller markGathered_;
  mutable std::mutex mu_;
  std::shared_ptr<const PeerConnection::Callbacks> callbacks_;  // guarded by mu_
};

class StackPeerConnection final : public PeerConnection {
 public:
  StackPeerConnection(std::unique_ptr<ConnectionObserver> observer,
                      rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc,
                      rtc::Thread* signaling)
      : observer_(std::move(observer)), pc_(std::move(pc)), signaling_(signaling) {}

  ~StackPeerConnection() override {
    // Released on the signalling thread after the current task: the last reference may go
    // inside one of this connection's own callbacks, and the observer must outlive the
    // stack's connection.
    signaling_->PostTask([pc = std::move(pc_), observer = std::move(observer_)]() mutable {
      pc->Close();
      pc = nullptr;
      observer.reset();
    });
  }

  void setCallbacks(Callbacks callbacks) override { observer_->setCallbacks(std::move(callbacks)); }

  Status setRemoteDescription(const SessionDescription& description) override {
    if (signaling_->IsCurrent()) return kOnSignalingThread;
    auto parsed = parseDescription(description);
    if (!parsed) return parsed.error();
    auto observer = rtc::make_ref_counted<SetRemoteObserver>();
    auto done = observer->future();
    pc_->SetRemoteDescription(std::move(parsed).value(), observer);
    return done.get();
  }

  Result<SessionDescription> createAnswer() override { return create(false); }
  Result<SessionDescription> createOffer() override { return create(true); }

  Status setLocalDescription(const SessionDescription& description) override {
    if (signaling_->IsCurrent()) return kOnSignalingThread;
    auto parsed = parseDescription(description);
    if (!parsed) return parsed.error();
    auto observer = rtc::make_ref_counted<SetLocalObserver>();
    auto done = observer->future();
    pc_->SetLocalDescription(std::move(parsed).value(), observer);
    return done.get();
  }

  Context gatheringComplete() const override { return observer_->gathered(); }

  Result<std::string> localDescription() const override {
    std::optional<Result<std::string>> out;
    onSignaling(signaling_, [&] {
      const ::webrtc::SessionDescriptionInterface* local = pc_->local_description();
      std::string sdp;
      if (local == nullptr) {
        out.emplace(Error("there is no local description yet"));
      } else if (!local->ToString(&sdp)) {
        out.emplace(Error("the local description can't be written"));
      } else {
        out.emplace(std::move(sdp));
      }
    });
    return std::move(*out);
  }

  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) override {
    ::webrtc::DataChannelInit init;
    auto made = pc_->CreateDataChannelOrError(label, &init);
    if (!made.ok()) return Error(errorText(made.error()));
    return std::shared_ptr<DataChannel>(
        std::make_shared<StackDataChannel>(made.MoveValue(), signaling_));
  }

  void close() override { pc_->Close(); }

 private:
  Result<SessionDescription> create(bool offer) {
    if (signaling_->IsCurrent()) return kOnSignalingThread;
    auto observer = rtc::make_ref_counted<CreateObserver>();
    auto done = observer->future();
    ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    if (offer) {
      pc_->CreateOffer(observer.get(), options);
    } else {
      pc_->CreateAnswer(observer.get(), options);
    }
    return done.get();
  }

  std::unique_ptr<ConnectionObserver> observer_;
  rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc_;
  rtc::Thread* const signaling_;
};

// --- factory ---

class StackFactory final : public Factory {
 public:
  Status start() {
    // The library logs at info level to standard error by default; nothing of it helps a user.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::InitializeSSL();

    network_ = rtc::Thread::CreateWithSocketServer();
    worker_ = rtc::Thread::Create();
    signaling_ = rtc::Thread::Create();
    network_->SetName("webrtc-network", nullptr);
    worker_->SetName("webrtc-worker", nullptr);
    signaling_->SetName("webrtc-signaling", nullptr);
    if (!network_->Start() || !worker_->Start() || !signaling_->Start()) {
      return Error("the WebRTC threads couldn't start");
    }

    // Data channels only: no media engine, call factory or event log.
    ::webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = network_.get();
    deps.worker_thread = worker_.get();
    deps.signaling_thread = signaling_.get();
    deps.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
    deps.trials = std::make_unique<::webrtc::FieldTrialBasedConfig>();
    factory_ = ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!factory_) return Error("the WebRTC stack couldn't start");

    // The stack skips the loopback interface by default. Allowing it costs one more host
    // candidate and lets a phone (or a test peer) on this computer connect through 127.0.0.1.
    ::webrtc::PeerConnectionFactoryInterface::Options options;
    options.network_ignore_mask = 0;
    factory_->SetOptions(options);
    return Status();
  }

  Result<std::shared_ptr<PeerConnection>> createPeerConnection(
      const std::vector<IceServer>& iceServers) override {
    ::webrtc::PeerConnectionInterface::RTCConfiguration config;
    for (const IceServer& server : iceServers) {
      ::webrtc::PeerConnectionInterface::IceServer entry;
      entry.urls = server.urls;
      config.servers.push_back(std::move(entry));
    }
    config.ice_unwritable_timeout = kIceUnwritableTimeoutMs;
    config.ice_inactive_timeout = kIceInactiveTimeoutMs;
    config.ice_check_interval_strong_connectivity = kIceStrongCheckIntervalMs;

    auto observer = std::make_unique<ConnectionObserver>(signaling_.get());
    ::webrtc::PeerConnectionDependencies deps(observer.get());
    auto made = factory_->CreatePeerConnectionOrError(config, std::move(deps));
    if (!made.ok()) return Error(errorText(made.error()));
    return std::shared_ptr<PeerConnection>(std::make_shared<StackPeerConnection>(
        std::move(observer), made.MoveValue(), signaling_.get()));
  }

 private:
  std::unique_ptr<rtc::Thread> network_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<rtc::Thread> signaling_;
  rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory_;
};

}  // namespace

Result<Factory*> Factory::shared() {
  // Never destroyed: connections close in background tasks that may outlive any owner, and
  // the stack's threads can't be stopped from one of their own callbacks.
  static const Result<Factory*> shared = []() -> Result<Factory*> {
    auto* factory = new StackFactory();
    if (Status started = factory->start(); !started) return started.error();
    return static_cast<Factory*>(factory);
  }();
  return shared;
}

}  // namespace lumaro::webrtc
