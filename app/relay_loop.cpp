// The relay loop, an operation of the Service: while a relay address is set and a phone is
// paired, it polls the relay for messages addressed to this server, keeps the relay status,
// drops pairings the relay no longer lists, answers pings, and hands offers to the direct
// connections and their replies, signed, back to the phone.
//
// One loop task runs; it never polls twice at once and handles one poll's messages in order.
// The service lock is taken only for short reads and bookkeeping, never during a relay call.
#include "app/service.hpp"
#include "base/background_tasks.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/message_text.hpp"
#include "base/version.hpp"
#include "library/library.hpp"
#include "peers/peers.hpp"
#include "relay/identity.hpp"
#include "relay/relay_client.hpp"

namespace lumaro {

namespace {

struct PolledMessage {
  std::string From;
  std::string Session;
  std::string Payload;
};

/** The relay's answer to "signal/poll". An absent or null "paired_apps" is not an empty list. */
struct PollAnswer {
  std::vector<PolledMessage> Messages;
  std::optional<std::vector<std::string>> PairedApps;
  /** The STUN and TURN servers to use; none from a relay that hands out none. */
  std::optional<std::vector<webrtc::IceServer>> IceServers;
};

Status readPollAnswer(const Json& answer, PollAnswer& out) {
  JsonFields fields(answer);
  fields.textList("paired_apps", out.PairedApps);
  if (!fields.ok()) return fields.status();
  // A list that can't be read is as good as none: the poll itself still counts, and the
  // server's own list is used.
  if (const Json* ice = fields.find("ice_servers"); ice && !ice->is_null()) {
    std::vector<webrtc::IceServer> servers;
    if (readIceServerList(*ice, servers).ok()) out.IceServers = std::move(servers);
  }
  const Json* messages = fields.find("messages");
  if (!messages || messages->is_null()) return Status();
  if (!messages->is_array()) return Status::failure("the relay's message list is not a list");
  for (const Json& item : *messages) {
    if (item.is_null()) {
      out.Messages.emplace_back();
      continue;
    }
    if (!item.is_object()) return Status::failure("a relay message is not an object");
    PolledMessage message;
    JsonFields member(item);
    member.text("from", message.From)
        .text("session", message.Session)
        .text("payload", message.Payload);
    // "age" is not used, but a value of the wrong type still makes the answer unreadable.
    if (const Json* age = member.find("age"); age && !age->is_null() && !age->is_number()) {
      member.fail("the relay message's age is not a number");
    }
    if (!member.ok()) return member.status();
    out.Messages.push_back(std::move(message));
  }
  return Status();
}

}  // namespace

void Service::runRelay(const Context& shutdown) {
  const RelayTimings& timings = options_.relayTimings;
  Clock::duration wait = timings.start;
  for (;;) {
    Waiter waiter;
    waiter.watch(shutdown).watch(wake);
    if (waiter.waitFor(wait).outcome == Waiter::Outcome::kContextEnded) return;

    std::unique_ptr<Relay> client = relay();
    std::size_t paired = 0;
    {
      std::lock_guard lock(mu);
      paired = cfg.PairedApps.size();
    }
    if (!client || paired == 0) {
      setRelayState(false, "", false);
      wait = timings.idle;
      continue;
    }

    PollAnswer answer;
    Status polled;
    {
      auto [pollCtx, release] = shutdown.withTimeout(timings.pollDeadline);
      polled = client->Call(pollCtx, "signal/poll", std::string_view("{}"),
                            [&answer](const Json& json) { return readPollAnswer(json, answer); });
      release();
    }
    if (!polled) {
      setRelayState(false, polled.message(), false);
      wait = timings.failed;
      continue;
    }
    setRelayState(true, "", true);
    setRelayIceServers(std::move(answer.IceServers));
    syncPairedApps(answer.PairedApps);
    for (const PolledMessage& message : answer.Messages) {
      handleMessage(shutdown, *client, message.From, message.Session, message.Payload);
    }
    // ICE may move a connection to another candidate pair after it connected; reading the
    // routes logs a move even while nobody looks at the status.
    (void)peers_->Routes();
    wait = answer.Messages.empty() ? timings.withoutMessages : timings.withMessages;
  }
}

void Service::setRelayState(bool online, const std::string& error, bool contact) {
  std::lock_guard lock(mu);
  relayOnline = online;
  relayError = error;
  if (contact) lastContact = Clock::now();
}

void Service::syncPairedApps(const std::optional<std::vector<std::string>>& pairedApps) {
  if (!pairedApps) return;
  std::lock_guard lock(mu);
  std::vector<PairedApp> kept;
  bool removed = false;
  for (PairedApp& app : cfg.PairedApps) {
    const bool listed =
        std::find(pairedApps->begin(), pairedApps->end(), app.Key) != pairedApps->end();
    if (listed) {
      kept.push_back(std::move(app));
      continue;
    }
    removed = true;
    logf("{} unpaired from the phone", quoteText(app.Name));
    if (!startBackgroundTask([peers = peers_.get(), key = app.Key] { peers->CloseApp(key); })) {
      logf("Couldn't close the connections of {} now; they end when the phone leaves",
           quoteText(app.Name));
    }
  }
  cfg.PairedApps = std::move(kept);
  if (removed) (void)cfg.save(cfgPath);  // a failed save is written by the next good one
}

void Service::handleMessage(const Context& ctx, const Relay& client, const std::string& from,
                            const std::string& session, const std::string& payload) {
  std::optional<std::string> appName;
  std::string serverName;
  std::uint64_t pairedEpoch = 0;
  {
    std::lock_guard lock(mu);
    for (const PairedApp& app : cfg.PairedApps) {
      if (app.Key == from) {
        appName = app.Name;
        break;
      }
    }
    serverName = cfg.ServerName;
    // Read while the pairing is seen: an unpairing after this point closes the app's
    // connections later and so advances the epoch past it.
    pairedEpoch = peers_->epoch();
  }
  if (!appName) {
    logLine("Ignored a message from an unknown device");
    return;
  }
  auto envelope = SignedPayload::parse(payload);
  if (!envelope) return;
  const std::string& type = envelope.value().Type;

  if (type == "ping") {
    JsonWriter pong;
    pong.beginObject()
        .member("server_name", serverName)
        .member("songs", library_->Stats().Files)
        .member("type", "pong")
        .member("version", kVersion)
        .endObject();
    Status sent = client.Call(ctx, "signal/send",
                              {{"payload", pong.text()}, {"session", session}, {"to_app", from}});
    if (!sent) logf("Couldn't answer ping: {}", sent.message());
    return;
  }
  if (type == "offer") {
    // The checks run here; the negotiation takes seconds and runs on its own so that polling
    // goes on. The reply keeps its own copy of the relay client: this pass's ends with the pass.
    (void)peers_->HandleOffer(
        from, *appName, session, envelope.value(), pairedEpoch,
        [this, ctx, client = Relay(client), from, name = *appName, session](
            const OfferReply& reply) { sendSigned(ctx, client, from, name, session, reply); });
    return;
  }
  logf("Unknown message type {} (needs a newer Lumaro Server?)", quoteText(type));
}

void Service::sendSigned(const Context& ctx, const Relay& client, const std::string& appKey,
                         const std::string& appName, const std::string& session,
                         const OfferReply& reply) {
  auto envelope = signPayload(key, reply.type, reply.innerJson);
  if (!envelope) {
    logf("Couldn't send {} to {}: {}", reply.type, quoteTextShort(appName),
         envelope.error().message);
    return;
  }
  Status sent =
      client.Call(ctx, "signal/send",
                  {{"payload", envelope.value()}, {"session", session}, {"to_app", appKey}});
  if (!sent)
    logf("Couldn't send {} to {}: {}", reply.type, quoteTextShort(appName), sent.message());
}

}  // namespace lumaro
