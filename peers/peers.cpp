#include "peers/peers.hpp"

#include <cstdlib>
#include <thread>

#include "base/background_tasks.hpp"
#include "base/log.hpp"
#include "peers/channel.hpp"
#include "peers/offer.hpp"
#include "peers/request_source.hpp"
#include "relay/identity.hpp"

namespace lumaro {

struct Peers::PeerConn {
  std::string appKey;
  std::string appName;
  std::string session;
  std::shared_ptr<webrtc::PeerConnection> pc;
  /** Taken before the offer is applied; decides which connection of an app is oldest. */
  Clock::time_point created;
};

namespace {

void closeInBackground(std::shared_ptr<webrtc::PeerConnection> pc) {
  // Without a thread the connection is left to the stack, which ends it when the phone goes.
  if (!startBackgroundTask([pc] { pc->close(); }))
    logLine("Couldn't close a direct connection now");
}

/** The address direct connections gather candidates on: every interface but the loopback one,
 *  unless LUMARO_PEERS_BIND_ADDRESS names one address (tests that keep all their traffic on
 *  127.0.0.1 set it, and then loopback candidates are offered and accepted). */
std::string bindAddress() {
  static const std::string address = [] {
    const char* set = std::getenv("LUMARO_PEERS_BIND_ADDRESS");
    return std::string(set != nullptr ? set : "");
  }();
  return address;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

/**
 * The registered connections by session. The registry owns them: a connection that leaves it
 * and is held by nobody else is closed and released.
 */
struct Peers::Registry {
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<PeerConn>> conns;  // guarded by mu

  /**
   * Drops `conn` and closes it in a background task (this runs inside the stack's state
   * callback, where closing would call back into the stack). Keyed by the connection itself,
   * not by its session: when a phone reuses a session, the failure of the older connection
   * must not take down the newer one registered under the same session.
   */
  void remove(const std::shared_ptr<PeerConn>& conn) {
    {
      std::lock_guard lock(mu);
      auto it = conns.find(conn->session);
      if (it != conns.end() && it->second == conn) conns.erase(it);
    }
    closeInBackground(conn->pc);
  }
};

Peers::Peers(std::shared_ptr<RequestSource> source,
             std::function<std::vector<webrtc::IceServer>()> iceServers)
    : source_(std::move(source)),
      iceServers_(std::move(iceServers)),
      pictures_(std::make_shared<PictureCache>()),
      registry_(std::make_shared<Registry>()) {}

Peers::~Peers() = default;

std::int64_t Peers::Count() const {
  std::lock_guard lock(registry_->mu);
  return static_cast<std::int64_t>(registry_->conns.size());
}

void Peers::CloseApp(const std::string& appKey) {
  std::vector<std::shared_ptr<PeerConn>> closing;
  {
    std::lock_guard lock(registry_->mu);
    for (auto it = registry_->conns.begin(); it != registry_->conns.end();) {
      if (it->second->appKey == appKey) {
        closing.push_back(it->second);
        it = registry_->conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& conn : closing)
    conn->pc->close();
}

Result<std::string> Peers::accept(const std::string& appKey, const std::string& appName,
                                  const std::string& session, const std::string& offerSdp) {
  auto factory = webrtc::Factory::shared();
  if (!factory) return factory.error();
  auto made = factory.value()->createPeerConnection(
      {.iceServers = iceServers_(), .bindAddress = bindAddress()});
  if (!made) return made.error();
  auto conn = std::make_shared<PeerConn>(
      PeerConn{appKey, appName, session, std::move(made).value(), Clock::now()});
  webrtc::PeerConnection& pc = *conn->pc;

  // The callbacks hold the registry and the record weakly: the record holds the connection,
  // which holds the callbacks.
  std::weak_ptr<Registry> registry = registry_;
  std::weak_ptr<PeerConn> self = conn;
  pc.setCallbacks({
      .dataChannel =
          [source = source_, pictures = pictures_,
           appName](std::shared_ptr<webrtc::DataChannel> dc) {
            if (dc->label() == "lm") {
              Channel::open(source, appName, std::move(dc), pictures);
            } else {
              dc->close();
            }
          },
      .stateChange =
          [registry, self, appName](webrtc::PeerState state) {
            using webrtc::PeerState;
            if (state == PeerState::kConnected) logf("{} connected directly", appName);
            if (state == PeerState::kFailed) {
              logf("Direct connection to {} failed (both networks may block it)", appName);
            }
            if (state != PeerState::kFailed && state != PeerState::kClosed) return;
            auto reg = registry.lock();
            auto conn = self.lock();
            if (reg && conn) reg->remove(conn);
          },
  });

  if (Status applied = pc.setRemoteDescription({"offer", offerSdp}); !applied) {
    pc.close();
    return Error("bad offer: " + applied.message());
  }
  Context gathered = pc.gatheringComplete();
  if (Status set = pc.setLocalDescription(); !set) {
    pc.close();
    return set.error();
  }
  // Candidates travel only inside the answer, so wait for them; after the limit the answer
  // carries what was gathered by then.
  gathered.sleepFor(kGatheringWait);
  auto sdp = pc.localDescription();
  if (!sdp) {
    pc.close();
    return sdp.error();
  }

  std::vector<std::shared_ptr<PeerConn>> dropped;
  {
    std::lock_guard lock(registry_->mu);
    std::vector<std::shared_ptr<PeerConn>> same;
    for (auto& [key, other] : registry_->conns) {
      if (other->appKey == appKey) same.push_back(other);
    }
    while (same.size() >= kConnectionsPerApp) {
      auto oldest = same.begin();
      for (auto it = same.begin(); it != same.end(); ++it) {
        if ((*it)->created < (*oldest)->created) oldest = it;
      }
      registry_->conns.erase((*oldest)->session);
      dropped.push_back(*oldest);
      same.erase(oldest);
    }
    auto& slot = registry_->conns[session];
    // A connection displaced by a newer one of the same session is closed too: left open, it
    // would be out of reach of CloseApp and of the count while the phone could keep it alive.
    if (slot) dropped.push_back(slot);
    slot = conn;
  }
  for (auto& old : dropped)
    closeInBackground(old->pc);
  return sdp;
}

std::optional<OfferReply> Peers::HandleOffer(const std::string& appKey, const std::string& appName,
                                             const std::string& session,
                                             const SignedPayload& envelope) {
  const OfferCheck check = checkOffer(appKey, session, envelope, unixNow());
  if (check.outcome == OfferCheck::kBadSignature) {
    logf("Rejected an offer with a bad signature (claimed to be {})", appName);
    return std::nullopt;
  }
  if (check.outcome == OfferCheck::kInvalid) {
    logf("Rejected an invalid or expired offer from {}", appName);
    return std::nullopt;
  }
  auto answer = accept(appKey, appName, session, check.sdp);
  if (answer) {
    return OfferReply{"answer", sdpMessage{session, answer.value(), unixNow()}.toJson()};
  }
  logf("Couldn't connect to {}: {}", appName, answer.error().message);
  return OfferReply{"error", errorMessageJson(answer.error().message, session, unixNow())};
}

}  // namespace lumaro
