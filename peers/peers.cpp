#include "peers/peers.hpp"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <set>
#include <thread>

#include "base/background_tasks.hpp"
#include "base/log.hpp"
#include "base/message_text.hpp"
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
  /** The app's name as log lines show it. */
  std::string shown;
  /** Set when the stack reports the connection connected: when, and the route last logged
   *  (whether its pair goes through TURN), which Routes() updates when ICE moves to another
   *  pair. */
  std::atomic<bool> connected{false};
  std::atomic<Clock::rep> connectedAt{0};
  std::atomic<bool> throughTurn{false};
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

const char* routeText(bool throughTurn) {
  return throughTurn ? "through TURN" : "directly";
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace {

/** The key of a registered connection: its app and the app's session. */
std::string connectionKey(const std::string& appKey, const std::string& session) {
  return appKey + '\n' + session;
}

}  // namespace

/**
 * The registered connections by app and session. The registry owns them: a connection that
 * leaves it and is held by nobody else is closed and released.
 */
struct Peers::Registry {
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<PeerConn>> conns;  // guarded by mu
  /** Offers being negotiated, in all and by app. */
  std::size_t negotiating = 0;                          // guarded by mu
  std::map<std::string, std::size_t> negotiatingByApp;  // guarded by mu
  /** Advanced by CloseApp; `closedAt` holds its value when each app was last closed. */
  std::uint64_t epoch = 0;                        // guarded by mu
  std::map<std::string, std::uint64_t> closedAt;  // guarded by mu
  /** Signatures of the offers of the last kReplayMemory, oldest first. */
  std::deque<std::pair<Clock::time_point, std::string>> seenOrder;  // guarded by mu
  std::set<std::string> seen;                                       // guarded by mu
  /** What each app's connections hold together; an app's entry lives while a connection of
   *  it does. */
  std::map<std::string, std::weak_ptr<Allowance>> allowances;  // guarded by mu

  /** The allowance of a new connection of `appKey`. */
  ConnectionAllowance allowanceFor(const std::string& appKey) {
    std::lock_guard lock(mu);
    for (auto it = allowances.begin(); it != allowances.end();)
      it = it->second.expired() ? allowances.erase(it) : std::next(it);
    std::shared_ptr<Allowance> app = allowances[appKey].lock();
    if (!app) {
      app = std::make_shared<Allowance>(kRequestsPerApp);
      allowances[appKey] = app;
    }
    return ConnectionAllowance::within(std::move(app));
  }

  /**
   * Drops `conn` and closes it in a background task (this runs inside the stack's state
   * callback, where closing would call back into the stack). Matched by the connection itself:
   * when a phone reuses a session, the failure of the older connection must not take down the
   * newer one registered under the same key.
   */
  void remove(const std::shared_ptr<PeerConn>& conn) {
    {
      std::lock_guard lock(mu);
      auto it = conns.find(connectionKey(conn->appKey, conn->session));
      if (it != conns.end() && it->second == conn) conns.erase(it);
    }
    closeInBackground(conn->pc);
  }

  /** Whether `signature` is new; remembers it. Called with mu held. */
  bool firstSighting(const std::string& signature) {
    const Clock::time_point now = Clock::now();
    while (!seenOrder.empty() && now - seenOrder.front().first > kReplayMemory) {
      seen.erase(seenOrder.front().second);
      seenOrder.pop_front();
    }
    if (!seen.insert(signature).second) return false;
    seenOrder.emplace_back(now, signature);
    return true;
  }

  /** Ends the negotiation of one offer of `appKey`. Called with mu held. */
  void negotiated(const std::string& appKey) {
    --negotiating;
    if (--negotiatingByApp[appKey] == 0) negotiatingByApp.erase(appKey);
  }
};

Peers::Peers(std::shared_ptr<RequestSource> source,
             std::function<std::vector<webrtc::IceServer>()> iceServers, webrtc::Factory* stack)
    : source_(std::move(source)),
      iceServers_(std::move(iceServers)),
      stack_(stack),
      pictures_(std::make_shared<PictureCache>()),
      pages_(std::make_shared<LibraryPageCache>()),
      registry_(std::make_shared<Registry>()) {}

Peers::~Peers() = default;

std::uint64_t Peers::epoch() const {
  std::lock_guard lock(registry_->mu);
  return registry_->epoch;
}

std::int64_t Peers::Count() const {
  std::lock_guard lock(registry_->mu);
  return static_cast<std::int64_t>(registry_->conns.size());
}

std::map<std::string, std::string> Peers::Routes() const {
  std::vector<std::shared_ptr<PeerConn>> connected;
  {
    std::lock_guard lock(registry_->mu);
    for (const auto& [key, conn] : registry_->conns) {
      if (conn->connected) connected.push_back(conn);
    }
  }
  // The stack is asked outside the registry lock; its answer reads the ICE agent under the
  // agent's own lock and never waits for the network.
  std::map<std::string, std::pair<Clock::rep, bool>> newest;
  for (const auto& conn : connected) {
    bool turn = conn->throughTurn;
    // No pair while the connection closes: it keeps the route it had.
    if (const std::optional<bool> now = conn->pc->throughRelay(); now && *now != turn) {
      turn = *now;
      // Of two readers that see the same move, one writes the line.
      if (conn->throughTurn.exchange(turn) != turn)
        logf("{} now connected {}", conn->shown, routeText(turn));
    }
    const Clock::rep at = conn->connectedAt;
    auto [it, added] = newest.try_emplace(conn->appKey, at, turn);
    if (!added && at > it->second.first) it->second = {at, turn};
  }
  std::map<std::string, std::string> routes;
  for (const auto& [appKey, route] : newest)
    routes[appKey] = routeText(route.second);
  return routes;
}

void Peers::CloseApp(const std::string& appKey) {
  std::vector<std::shared_ptr<PeerConn>> closing;
  {
    std::lock_guard lock(registry_->mu);
    registry_->closedAt[appKey] = ++registry_->epoch;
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
                                  const std::string& session, const std::string& offerSdp,
                                  std::uint64_t pairedEpoch) {
  auto factory = stack_ != nullptr ? Result<webrtc::Factory*>(stack_) : webrtc::Factory::shared();
  if (!factory) return factory.error();
  auto made = factory.value()->createPeerConnection(
      {.iceServers = iceServers_(), .bindAddress = bindAddress()});
  if (!made) return made.error();
  auto conn = std::make_shared<PeerConn>();
  conn->appKey = appKey;
  conn->appName = appName;
  conn->session = session;
  conn->pc = std::move(made).value();
  conn->created = Clock::now();
  webrtc::PeerConnection& pc = *conn->pc;
  // The name is the phone's own text, as the relay passed it on: quoted, it can't forge lines.
  const std::string shown = quoteTextShort(appName);
  conn->shown = shown;

  // The callbacks hold the registry and the record weakly: the record holds the connection,
  // which holds the callbacks.
  std::weak_ptr<Registry> registry = registry_;
  std::weak_ptr<PeerConn> self = conn;
  pc.setCallbacks({
      .dataChannel =
          [source = source_, pictures = pictures_, pages = pages_, appName,
           allowance = registry_->allowanceFor(appKey)](std::shared_ptr<webrtc::DataChannel> dc) {
            if (dc->label() == "lm") {
              Channel::open(source, appName, std::move(dc), pictures, pages, allowance);
            } else {
              dc->close();
            }
          },
      .stateChange =
          [registry, self, shown](webrtc::PeerState state) {
            using webrtc::PeerState;
            if (state == PeerState::kConnected) {
              // Both are peer-to-peer connections; through TURN, a relay carries every byte.
              auto conn = self.lock();
              const bool turn = conn && conn->pc->throughRelay().value_or(false);
              logf("{} connected {}", shown, routeText(turn));
              // Marked connected after the line, so that a move Routes() finds is logged after it.
              if (conn) {
                conn->throughTurn = turn;
                conn->connectedAt = Clock::now().time_since_epoch().count();
                conn->connected = true;
              }
            }
            if (state == PeerState::kFailed) {
              logf("Direct connection to {} failed (both networks may block it)", shown);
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
  Context ready = pc.candidatesReady();
  if (Status set = pc.setLocalDescription(); !set) {
    pc.close();
    return set.error();
  }
  // Candidates travel only inside the answer, so wait for those that connect across NATs (this
  // computer's public address, and a relayed one when a TURN server is configured); a server
  // that doesn't answer would hold gathering up for seconds, so after the limit the answer
  // carries what was gathered by then.
  ready.sleepFor(kGatheringWait);
  auto sdp = pc.localDescription();
  if (!sdp) {
    pc.close();
    return sdp.error();
  }

  std::vector<std::shared_ptr<PeerConn>> dropped;
  bool unpaired = false;
  {
    std::lock_guard lock(registry_->mu);
    // The app was unpaired while this offer was negotiated: its connections were closed, and
    // this one must not outlive them. Checked under the lock that registers, so that CloseApp
    // either sees the connection or the connection sees CloseApp.
    if (auto closed = registry_->closedAt.find(appKey);
        closed != registry_->closedAt.end() && closed->second > pairedEpoch) {
      unpaired = true;
    } else {
      std::vector<std::shared_ptr<PeerConn>> same;
      for (auto& [key, other] : registry_->conns) {
        if (other->appKey == appKey) same.push_back(other);
      }
      while (same.size() >= kConnectionsPerApp) {
        auto oldest = same.begin();
        for (auto it = same.begin(); it != same.end(); ++it) {
          if ((*it)->created < (*oldest)->created) oldest = it;
        }
        registry_->conns.erase(connectionKey(appKey, (*oldest)->session));
        dropped.push_back(*oldest);
        same.erase(oldest);
      }
      auto& slot = registry_->conns[connectionKey(appKey, session)];
      // A connection displaced by a newer one of the same session is closed too: left open, it
      // would be out of reach of CloseApp and of the count while the phone could keep it alive.
      if (slot) dropped.push_back(slot);
      slot = conn;
    }
  }
  if (unpaired) {
    closeInBackground(conn->pc);
    return Error("the app is no longer paired");
  }
  for (auto& old : dropped)
    closeInBackground(old->pc);
  return sdp;
}

bool Peers::HandleOffer(const std::string& appKey, const std::string& appName,
                        const std::string& session, const SignedPayload& envelope,
                        std::uint64_t pairedEpoch, std::function<void(const OfferReply&)> reply) {
  const OfferCheck check = checkOffer(appKey, session, envelope, unixNow());
  const std::string shown = quoteTextShort(appName);
  if (check.outcome == OfferCheck::kBadSignature) {
    logf("Rejected an offer with a bad signature (claimed to be {})", shown);
    return false;
  }
  if (check.outcome == OfferCheck::kInvalid) {
    logf("Rejected an invalid or expired offer from {}", shown);
    return false;
  }
  const auto refuse = [&](const std::string& why) {
    logf("Couldn't connect to {}: {}", shown, why);
    reply(OfferReply{"error", errorMessageJson(why, session, unixNow())});
    return true;
  };
  {
    std::lock_guard lock(registry_->mu);
    if (!registry_->firstSighting(envelope.Sig)) {
      logf("Ignored a replayed offer from {}", shown);
      return false;
    }
    if (registry_->negotiating >= kOffersAtOnce) return refuse("the server is busy; try again");
    std::size_t& ofApp = registry_->negotiatingByApp[appKey];
    if (ofApp >= kConnectionsPerApp) return refuse("too many connections at once");
    ++ofApp;
    ++registry_->negotiating;
  }
  // The task holds the registry; Peers itself lives as long as the program (tests wait for the
  // background tasks before they let it go).
  const bool started = startBackgroundTask([this, registry = registry_, appKey, appName, shown,
                                            session, sdp = check.sdp, pairedEpoch, reply] {
    auto answer = accept(appKey, appName, session, sdp, pairedEpoch);
    {
      std::lock_guard lock(registry->mu);
      registry->negotiated(appKey);
    }
    if (answer) {
      reply(OfferReply{"answer", sdpMessage{session, answer.value(), unixNow()}.toJson()});
      return;
    }
    logf("Couldn't connect to {}: {}", shown, answer.error().message);
    reply(OfferReply{"error", errorMessageJson(answer.error().message, session, unixNow())});
  });
  if (!started) {
    {
      std::lock_guard lock(registry_->mu);
      registry_->negotiated(appKey);
    }
    return refuse("the server is busy; try again");
  }
  return true;
}

}  // namespace lumaro
