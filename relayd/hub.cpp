/*
 * Checks each signed request in a fixed order, cheapest test first, then pairs phones with
 * servers, queues messages and holds polls until there is something to tell. State is kept per
 * key, with one mailbox state for each side, and the store is reached through callbacks that may
 * run later. A poll becomes a waiter; arriving mail, a changed pairing or its timer leads to
 * serve(), which takes mail from the store, and finish(), which answers. Callbacks of the store
 * test a weak pointer first, as the hub may be gone by then. Timers drive the reading of changes
 * and the clean-up.
 */
#include "relayd/hub.hpp"

#include <algorithm>

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/message_text.hpp"
#include "relay/identity.hpp"

namespace lumaro::relayd {
namespace {

// Wall-clock time, since it is handed to the envelope check and stored as a message's sending
// time, and so has to mean the same outside this process. It can step backwards.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Refusal refusal(int status, std::string code, std::string message, int retryAfter = 0) {
  return Refusal{status, std::move(code), std::move(message), retryAfter};
}

/** Reads a text member of a request body; a refusal when it is absent, not a text, or longer
 *  than `limit` bytes. */
std::optional<Refusal> textMember(const Json& body, const char* name, std::size_t limit,
                                  std::string& out) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string())
    return badRequest(std::string("missing or invalid \"") + name + "\"");
  out = it->get<std::string>();
  // The limit counts bytes, not characters, so a name in a non-Latin script reaches it sooner.
  // `out` has been written by then even though the request is refused.
  if (out.size() > limit) return badRequest(std::string("\"") + name + "\" is too long");
  return std::nullopt;
}

// 44 is the length of a 32-byte key in padded base64: 32 bytes make 10 groups of three and 2 bytes
// over, so 11 groups of four characters.
std::optional<Refusal> keyMember(const Json& body, const char* name, std::string& out) {
  if (auto refused = textMember(body, name, 44, out)) return refused;
  if (!isKeyText(out))
    return badRequest(std::string("\"") + name + "\" is not an Ed25519 public key");
  return std::nullopt;
}

void writeMessages(JsonWriter& json, const std::vector<Message>& messages, std::int64_t now) {
  json.key("messages").beginArray();
  for (const auto& message : messages) {
    json.beginObject()
        .key("from")
        .value(message.from)
        .key("session")
        .value(message.session)
        .key("payload")
        .value(message.payload)
        .key("age")
        .value(std::max<std::int64_t>(0, (now - message.sentMs) / 1000))
        .endObject();
  }
  json.endArray();
}

// A key that doesn't decode gives an empty id instead of failing the whole answer.
std::string serverIdOf(const std::string& keyText) {
  auto bytes = decodeBase64Standard(keyText);
  return bytes ? serverIDFromKey(bytes.value()) : std::string();
}

const std::string kOkAnswer = "{\"ok\":true}";

}  // namespace

// One held poll. A mailbox state has at most one, and whoever moves it out of there is the one who
// answers, which keeps a poll from being answered twice.
struct Hub::Waiter {
  explicit Waiter(boost::asio::io_context& loop) : timer(loop) {}
  Responder responder;
  boost::asio::steady_timer timer;
  // Tells this poll from a later one of the same key, for a timer whose handler was already queued
  // when the poll ended.
  std::uint64_t id = 0;
  // The poll is to end even without mail: its time is up, it asked for no wait, or a newer poll
  // took its place.
  bool timedOut = false;
  /** A pairing of this key was made or ended: the poll answers with the new list. */
  bool pairingChanged = false;
};

Hub::Hub(boost::asio::io_context& loop, Store& store, HubSettings settings, Metrics& metrics)
    : loop_(loop),
      store_(store),
      settings_(std::move(settings)),
      metrics_(metrics),
      changesTimer_(loop),
      cleanUpTimer_(loop),
      sweepTimer_(loop) {}

// stop() runs while the members still exist, so held polls get their answer. Store callbacks that
// arrive later find the weak pointer expired and return.
Hub::~Hub() {
  *alive_ = false;
  stop();
}

void Hub::start() {
  std::weak_ptr<bool> alive = alive_;
  // Mail left from before this start has no event to announce it. Marking each such mailbox makes
  // the next poll of its key look in the store.
  store_.pendingMailboxes(nowMs(), settings_.mailbox.ttlMs,
                          [this, alive](Result<std::vector<Mailbox>> pending) {
                            if (alive.expired()) return;
                            if (!pending) {
                              ++metrics_.storeFailures;
                              logf("Couldn't read the waiting mail: {}", pending.error().message);
                              return;
                            }
                            for (const auto& mailbox : pending.value())
                              mailArrived(mailbox);
                          });
  // Only a shared store can be changed by somebody else; otherwise the hub hears of mail and
  // pairings from its own calls.
  if (store_.shared()) {
    // The first read only sets where the feed starts; anything older was read above.
    store_.changes([this, alive](Result<std::vector<Change>>) {
      if (alive.expired()) return;
      readChanges();
    });
  }
  cleanUp();
  sweepTimer_.expires_after(settings_.sweepEvery);
  sweepTimer_.async_wait([this](boost::system::error_code error) {
    if (!error) sweep();
  });
}

void Hub::stop() {
  if (stopped_) return;
  stopped_ = true;
  changesTimer_.cancel();
  cleanUpTimer_.cancel();
  sweepTimer_.cancel();
  for (auto& [key, state] : keys_) {
    for (auto& side : state.sides) {
      if (!side.waiter) continue;
      // Moved out first, so that the state no longer shows a held poll when the answer goes out.
      // The answer asks the client to come back after one second.
      auto waiter = std::move(side.waiter);
      waiter->timer.cancel();
      --heldPolls_;
      reply(
          waiter->responder,
          Answer{503, refusalJson(refusal(503, "busy", "the relay is restarting; poll again")), 1});
    }
  }
  metrics_.heldPolls = 0;
}

// --- checking a request ---------------------------------------------------------------------

void Hub::handle(Endpoint endpoint, std::string_view text, const AddressPrefix& from,
                 Responder responder) {
  // The checks below go from cheap to costly, and nothing is stored for a key before its signature
  // is verified. Each refusal ends the request on the spot, so later budgets aren't charged for
  // it.
  ++metrics_.requests[static_cast<std::size_t>(endpoint)];
  const std::int64_t now = nowMs();
  int retryAfter = 0;

  // The address's budget comes first: it is the one check that costs nothing.
  auto budgetOf = [&](auto& map) -> TokenBucket& {
    auto it = map.find(from);
    if (it != map.end()) return it->second;
    // Once the table is full, unknown addresses share a single bucket instead of getting an entry
    // each, which bounds memory. Addresses already in the table keep their own.
    if (map.size() >= settings_.addressLimit) return crowdedAddresses_;
    return map[from];
  };
  if (!budgetOf(addresses_).take(now, settings_.rates.address, &retryAfter))
    return refuse(responder, refusal(429, "rate_limited",
                                     "too many requests from this network; slow down", retryAfter));
  // Pairing requests pay twice, from the general budget and from this one. The endpoint is tested
  // first, so other requests don't touch the pairing table.
  if (isPairingEndpoint(endpoint) &&
      !budgetOf(pairingAddresses_).take(now, settings_.rates.pairingAddress, &retryAfter))
    return refuse(responder,
                  refusal(429, "rate_limited",
                          "too many pairing attempts from this network; wait a while", retryAfter));

  Envelope envelope;
  if (auto refused = readEnvelope(text, settings_.protocol, now / 1000, envelope))
    return refuse(responder, *refused);
  const std::uint64_t nonce = nonceHash(envelope.nonce);
  // findKey() doesn't create an entry, so a made-up key leaves no trace. A repeated request is
  // turned away here before the work of checking its signature.
  if (KeyState* known = findKey(envelope.key); known && known->nonces.seen(nonce, now / 1000))
    return refuse(responder, refusal(401, "replay", "this request was already received"));
  if (!signatureValid(envelope, endpoint))
    return refuse(responder, refusal(401, "bad_signature", "the request signature doesn't match"));

  // Only a key that proved itself gets state here.
  KeyState& state = keys_[envelope.key];
  // Marks the key as used even when a budget below refuses the request, so sweep() counts its idle
  // time from the last signed request.
  state.lastUsedMs = now;
  if (!state.bucket.take(now, settings_.rates.key, &retryAfter))
    return refuse(responder,
                  refusal(429, "rate_limited", "too many requests; slow down", retryAfter));
  if (isPairingEndpoint(endpoint) &&
      !state.pairingBucket.take(now, settings_.rates.pairingKey, &retryAfter))
    return refuse(responder, refusal(429, "rate_limited", "too many pairing attempts; wait a while",
                                     retryAfter));
  // Remembered only after the budgets, so a request refused for its rate hasn't used up its nonce.
  // It is kept until the request's own time plus the window: time 1,000 with a window of 300 means
  // until 1,300. When it can't be remembered the request is refused, as a repeat would go
  // unnoticed.
  if (!state.nonces.remember(nonce, envelope.time + settings_.protocol.windowSeconds, now / 1000))
    return refuse(responder, refusal(429, "rate_limited", "too many requests; slow down", 1));

  // The responder moves into the request here, so from this line on refusals must go through
  // request.responder.
  Request request{std::move(envelope.key), Json(), std::move(responder)};
  if (auto refused = readBody(envelope, request.body)) return refuse(request.responder, *refused);
  dispatch(endpoint, std::move(request));
}

// Reads the other party's key where an endpoint needs one and hands over to the method that does
// the work. `other` stays empty for endpoints without one.
void Hub::dispatch(Endpoint endpoint, Request request) {
  std::string other;
  switch (endpoint) {
    case Endpoint::serverJoin:
      return serverJoin(std::move(request));
    case Endpoint::serverUnpair:
      if (auto refused = keyMember(request.body, "app_key", other))
        return refuse(request.responder, *refused);
      // The empty text marks the side the requester itself is on; unpair() fills in its key there.
      return unpair(std::move(request), std::string(), std::move(other));
    case Endpoint::serverPoll:
      return poll(std::move(request), Side::server,
                  std::chrono::seconds(settings_.protocol.holdSeconds));
    case Endpoint::serverSend:
      if (auto refused = keyMember(request.body, "to_app", other))
        return refuse(request.responder, *refused);
      // The side given is the recipient's: a server sends to a phone.
      return send(std::move(request), Side::phone, std::move(other));
    case Endpoint::phoneRegister:
      return phoneRegister(std::move(request));
    case Endpoint::phonePoll: {
      // An absent or null "wait" means an immediate answer. A longer wait than the server's hold
      // time is cut to it, not refused.
      double wait = 0;
      if (auto it = request.body.find("wait"); it != request.body.end() && !it->is_null()) {
        if (!it->is_number() || it->get<double>() < 0)
          return refuse(request.responder, badRequest("\"wait\" must be a number of seconds"));
        wait = std::min<double>(it->get<double>(), settings_.protocol.holdSeconds);
      }
      // Fractions survive down to milliseconds: 1.5 seconds becomes 1,500.
      return poll(std::move(request), Side::phone,
                  std::chrono::milliseconds(static_cast<std::int64_t>(wait * 1000)));
    }
    case Endpoint::phoneSend:
      if (auto refused = keyMember(request.body, "server_key", other))
        return refuse(request.responder, *refused);
      return send(std::move(request), Side::server, std::move(other));
    case Endpoint::phoneUnpair:
      if (auto refused = keyMember(request.body, "server_key", other))
        return refuse(request.responder, *refused);
      return unpair(std::move(request), std::move(other), std::string());
  }
}

// --- the endpoints --------------------------------------------------------------------------

void Hub::phoneRegister(Request request) {
  Registration registration;
  const auto& limits = settings_.protocol;
  if (auto refused = textMember(request.body, "lookup", 64, registration.lookup))
    return refuse(request.responder, *refused);
  if (!isLookup(registration.lookup))
    return refuse(request.responder, badRequest("\"lookup\" must be 64 lowercase hex digits"));
  if (auto refused = textMember(request.body, "app_name", limits.nameBytes, registration.appName))
    return refuse(request.responder, *refused);
  if (auto refused = textMember(request.body, "app_mac", 44, registration.appMac))
    return refuse(request.responder, *refused);
  registration.appKey = request.key;
  // The store gets a moment in time, the client a duration: a lifetime of 600,000 ms is answered
  // as 600 seconds, which needs no agreement between clocks.
  registration.expiresMs = nowMs() + settings_.codeLifetimeMs;
  std::weak_ptr<bool> alive = alive_;
  store_.registerCode(
      std::move(registration),
      [this, alive, key = request.key, responder = std::move(request.responder)](Status status) {
        if (alive.expired()) return;
        if (!status) return refuseStore(responder, status.error());
        JsonWriter json;
        json.beginObject()
            .key("ok")
            .value(true)
            .key("expires_in")
            .value(settings_.codeLifetimeMs / 1000);
        writeIceServers(json, settings_.ice, key, nowMs() / 1000);
        json.endObject();
        reply(responder, Answer{200, json.take()});
      });
}

// Redeems a code for a pairing. The store decides whether the code is known, expired or taken, and
// its error kind becomes the status in refuseStore().
void Hub::serverJoin(Request request) {
  std::string lookup, name, mac;
  if (auto refused = textMember(request.body, "lookup", 64, lookup))
    return refuse(request.responder, *refused);
  if (!isLookup(lookup))
    return refuse(request.responder, badRequest("\"lookup\" must be 64 lowercase hex digits"));
  if (auto refused = textMember(request.body, "server_name", settings_.protocol.nameBytes, name))
    return refuse(request.responder, *refused);
  if (auto refused = textMember(request.body, "server_mac", 44, mac))
    return refuse(request.responder, *refused);
  std::weak_ptr<bool> alive = alive_;
  std::string serverKey = request.key;
  store_.join(std::move(lookup), std::move(serverKey), std::move(name), std::move(mac), nowMs(),
              [this, alive, responder = std::move(request.responder)](Result<Pairing> joined) {
                if (alive.expired()) return;
                if (!joined) return refuseStore(responder, joined.error());
                const Pairing& pairing = joined.value();
                ++metrics_.pairings;
                // Called before the reply, so a held poll of either side is woken and cached lists
                // are dropped by the time the server learns of its new pairing.
                pairingChanged(pairing.serverKey, pairing.appKey);
                JsonWriter json;
                json.beginObject()
                    .key("ok")
                    .value(true)
                    .key("server_id")
                    .value(serverIdOf(pairing.serverKey))
                    .key("app_key")
                    .value(pairing.appKey)
                    .key("app_name")
                    .value(pairing.appName)
                    .key("app_mac")
                    .value(pairing.appMac)
                    .endObject();
                reply(responder, Answer{200, json.take()});
              });
}

void Hub::unpair(Request request, std::string serverKey, std::string appKey) {
  // The requester is one of the two; the body names the other.
  if (serverKey.empty()) serverKey = request.key;
  // At most one of the two keys was left empty by dispatch(), so the requester can end only
  // pairings it is itself part of.
  if (appKey.empty()) appKey = request.key;
  std::weak_ptr<bool> alive = alive_;
  store_.unpair(serverKey, appKey,
                [this, alive, serverKey, appKey,
                 responder = std::move(request.responder)](Result<bool> ended) {
                  if (alive.expired()) return;
                  if (!ended) return refuseStore(responder, ended.error());
                  // The store says whether there was a pairing to end. If there wasn't, no poll is
                  // disturbed, but the answer is still "ok", so repeating the request does no
                  // harm.
                  if (ended.value()) pairingChanged(serverKey, appKey);
                  reply(responder, Answer{200, kOkAnswer});
                });
}

// Queues a message once the sender's pairings show the recipient among them. The pairings may come
// from the cache within this call or from the store later, so the message and responder travel
// inside the callback.
void Hub::send(Request request, Side toSide, std::string recipient) {
  Message message;
  const auto& limits = settings_.protocol;
  if (auto refused = textMember(request.body, "session", limits.sessionBytes, message.session))
    return refuse(request.responder, *refused);
  if (auto refused = textMember(request.body, "payload", limits.payloadBytes, message.payload))
    return refuse(request.responder, *refused);
  message.from = request.key;
  const Side fromSide = toSide == Side::server ? Side::phone : Side::server;
  std::weak_ptr<bool> alive = alive_;
  withPairings(
      fromSide, request.key,
      [this, alive, toSide, fromSide, recipient = std::move(recipient),
       message = std::move(message),
       responder = std::move(request.responder)](const std::vector<Pairing>* pairings) mutable {
        if (alive.expired()) return;
        // No list isn't the same as an empty one: the store failed, and the sender is told to try
        // again instead of being told it isn't paired.
        if (!pairings)
          return refuseStore(responder, Error("store: pairings unreadable", kStoreFailure));
        // Compares the opposite end of each pairing: for a sending server the app's key, for a
        // sending phone the server's.
        bool paired = std::any_of(pairings->begin(), pairings->end(), [&](const Pairing& p) {
          return (fromSide == Side::server ? p.appKey : p.serverKey) == recipient;
        });
        if (!paired)
          return refuse(responder, refusal(403, "not_paired",
                                           fromSide == Side::server
                                               ? "that app isn't paired with this server"
                                               : "this app isn't paired with that server"));
        // Stamped only now, after the pairing check, so the wait for that list doesn't add to the
        // message's age.
        message.sentMs = nowMs();
        Mailbox to{toSide, recipient};
        store_.deliver(to, std::move(message), settings_.mailbox,
                       [this, alive, to, responder = std::move(responder)](Status status) {
                         if (alive.expired()) return;
                         if (!status) return refuseStore(responder, status.error());
                         ++metrics_.messagesQueued;
                         reply(responder, Answer{200, kOkAnswer});
                         // Runs once the store has the message; waking the poll earlier could make
                         // it take from a mailbox where the message isn't yet.
                         mailArrived(to);
                       });
      });
}

// Makes the request the held poll of its key and side, then calls serve(), which answers at once
// if it can.
void Hub::poll(Request request, Side side, std::chrono::milliseconds wait) {
  MailboxState& state = mailbox(side, request.key);
  if (state.waiter) {
    // A newer poll of the same key replaces the held one, which ends empty: its client has
    // most likely given up on it already.
    state.waiter->timedOut = true;
    // Ends the old poll within this call unless a take from the store is in progress; then it
    // stays held, and the check below sees it.
    serve(side, request.key);
  }
  if (state.waiter) {
    // Still taking mail for the old poll: this one gets its share next time.
    return reply(request.responder,
                 Answer{200, side == Side::server ? "{\"ok\":true,\"messages\":[],"
                                                    "\"paired_apps\":null}"
                                                  : "{\"ok\":true,\"messages\":[]}"});
  }
  auto waiter = std::make_unique<Waiter>(loop_);
  waiter->responder = std::move(request.responder);
  waiter->id = nextWaiter_++;
  // A poll without a wait still goes through serve(), so waiting mail is taken for it; only when
  // there is none does it end empty. It needs no timer.
  waiter->timedOut = wait.count() <= 0;
  if (!waiter->timedOut) {
    waiter->timer.expires_after(wait);
    waiter->timer.async_wait(
        [this, side, key = request.key, id = waiter->id](boost::system::error_code error) {
          if (error) return;
          MailboxState& current = mailbox(side, key);
          // Cancelling a timer can't call back a handler that is already queued. Comparing ids
          // keeps such a late one from ending a newer poll.
          if (!current.waiter || current.waiter->id != id) return;
          current.waiter->timedOut = true;
          serve(side, key);
        });
  }
  state.waiter = std::move(waiter);
  // This counter goes up here only; each place that moves or resets a waiter has to take one off
  // again.
  ++heldPolls_;
  metrics_.heldPolls = static_cast<std::int64_t>(heldPolls_);
  serve(side, request.key);
}

// --- held polls -----------------------------------------------------------------------------

void Hub::serve(Side side, const std::string& key) {
  MailboxState& state = mailbox(side, key);
  // With a take in progress there is nothing to do: its callback either finishes the poll or calls
  // serve() again, which then sees whatever was set meanwhile.
  if (!state.waiter || state.taking) return;
  if (!state.waiter->responder.alive()) {
    // Its connection is gone: nothing may be taken for it.
    state.waiter->timer.cancel();
    state.waiter.reset();
    --heldPolls_;
    metrics_.heldPolls = static_cast<std::int64_t>(heldPolls_);
    return;
  }
  if (state.mayHaveMail) {
    // Cleared before the take starts, not after. Mail that arrives during the take sets it again
    // and isn't missed: an empty result leads back here and to a second take.
    state.mayHaveMail = false;
    state.taking = true;
    std::weak_ptr<bool> alive = alive_;
    store_.take(Mailbox{side, key}, nowMs(), settings_.mailbox.ttlMs,
                [this, alive, side, key](Result<std::vector<Message>> taken) {
                  if (alive.expired()) return;
                  // Looked up by key again instead of being captured, as this may run long after
                  // serve() has returned.
                  MailboxState& state = mailbox(side, key);
                  state.taking = false;
                  if (!taken) {
                    ++metrics_.storeFailures;
                    state.mayHaveMail = true;  // still there; the next poll tries again
                    if (!state.waiter) return;
                    auto waiter = std::move(state.waiter);
                    waiter->timer.cancel();
                    --heldPolls_;
                    metrics_.heldPolls = static_cast<std::int64_t>(heldPolls_);
                    return refuseStore(waiter->responder, taken.error());
                  }
                  // Messages have left the store at this point, so they go to the waiter straight
                  // away.
                  if (!taken.value().empty()) return finish(side, key, std::move(taken.value()));
                  // Nothing was there. Another round either takes mail that came in meanwhile,
                  // ends a poll that is due, or leaves it held.
                  serve(side, key);
                });
    return;
  }
  if (state.waiter->timedOut || state.waiter->pairingChanged) finish(side, key, {});
}

// Answers the held poll with the messages and the current pairings. The list may have to be read
// first, so the responder moves into the callback.
void Hub::finish(Side side, const std::string& key, std::vector<Message> messages) {
  MailboxState& state = mailbox(side, key);
  if (!state.waiter) return;
  // Taking the waiter out frees the place, so a new poll can be held while this one's pairings are
  // still being read.
  auto waiter = std::move(state.waiter);
  waiter->timer.cancel();
  --heldPolls_;
  metrics_.heldPolls = static_cast<std::int64_t>(heldPolls_);
  metrics_.messagesDelivered += messages.size();
  std::weak_ptr<bool> alive = alive_;
  withPairings(side, key,
               [this, alive, side, key, messages = std::move(messages),
                responder = std::move(waiter->responder)](const std::vector<Pairing>* pairings) {
                 if (alive.expired()) return;
                 const std::int64_t now = nowMs();
                 JsonWriter json;
                 json.beginObject().key("ok").value(true);
                 writeMessages(json, messages, now);
                 if (side == Side::server) {
                   // Without a list the server keeps its pairings; an empty list would drop them.
                   json.key("paired_apps");
                   // The messages go out even if the pairings can't be read, since they are no
                   // longer in the store.
                   if (!pairings) {
                     json.nullValue();
                   } else {
                     json.beginArray();
                     for (const auto& p : *pairings)
                       json.value(p.appKey);
                     json.endArray();
                   }
                 } else if (pairings) {
                   // A phone gets no "servers" member at all when the list is unreadable, whereas
                   // an empty array says it has no pairings.
                   json.key("servers").beginArray();
                   for (const auto& p : *pairings) {
                     json.beginObject()
                         .key("server_key")
                         .value(p.serverKey)
                         .key("server_id")
                         .value(serverIdOf(p.serverKey))
                         .key("server_name")
                         .value(p.serverName)
                         .key("server_mac")
                         .value(p.serverMac)
                         .key("paired_at")
                         .value(p.pairedMs / 1000)
                         .endObject();
                   }
                   json.endArray();
                 }
                 writeIceServers(json, settings_.ice, key, now / 1000);
                 json.endObject();
                 reply(responder, Answer{200, json.take()});
               });
}

// Also makes a state for a recipient that isn't polling. The flag then stays set until its next
// poll, and keeps sweep() from forgetting the key.
void Hub::mailArrived(const Mailbox& mailbox) {
  MailboxState& state = this->mailbox(mailbox.side, mailbox.key);
  state.mayHaveMail = true;
  serve(mailbox.side, mailbox.key);
}

void Hub::pairingChanged(const std::string& serverKey, const std::string& appKey) {
  for (auto [side, key] : {std::pair{Side::server, &serverKey}, std::pair{Side::phone, &appKey}}) {
    // A key without state has no cached list and no held poll, so there is nothing to update and
    // no entry is created.
    KeyState* known = findKey(*key);
    if (!known) continue;
    MailboxState& state = known->sides[static_cast<int>(side)];
    state.pairings.reset();
    // A read of the pairings may be under way with the old list. The new number makes its callback
    // see that the result mustn't be cached.
    ++state.pairingsVersion;
    if (state.waiter) {
      // If a take is in progress, serve() returns at once; the flag stays on the waiter and ends
      // the poll when the take comes back empty.
      state.waiter->pairingChanged = true;
      serve(side, *key);
    }
  }
}

void Hub::withPairings(Side side, const std::string& key,
                       std::function<void(const std::vector<Pairing>*)> use) {
  MailboxState& state = mailbox(side, key);
  // With a cached list the callback runs before this method returns. The pointer is good only
  // during that call, as a change of pairing drops the list.
  if (state.pairings) return use(&*state.pairings);
  state.pairingsWanted.push_back(std::move(use));
  // Callers that come while a read is under way join the queue and share its result, so a key and
  // side have one read going at a time.
  if (state.pairingsWanted.size() > 1) return;  // a read is on its way
  std::weak_ptr<bool> alive = alive_;
  const std::uint64_t version = state.pairingsVersion;
  store_.pairingsOf(side, key,
                    [this, alive, side, key, version](Result<std::vector<Pairing>> read) {
                      if (alive.expired()) return;
                      MailboxState& state = mailbox(side, key);
                      // The queue is emptied before any callback runs, so one that asks for
                      // pairings again starts its own read instead of joining a finished one.
                      auto wanted = std::move(state.pairingsWanted);
                      state.pairingsWanted.clear();
                      if (!read) {
                        ++metrics_.storeFailures;
                        for (auto& use : wanted)
                          use(nullptr);
                        return;
                      }
                      // A change that raced the read makes it stale; use it once, keep nothing.
                      if (state.pairingsVersion == version) state.pairings = read.value();
                      for (auto& use : wanted)
                        use(&read.value());
                    });
}

// Creates the key's state when there is none; use findKey() where a lookup mustn't leave an entry
// behind.
Hub::MailboxState& Hub::mailbox(Side side, const std::string& key) {
  return keys_[key].sides[static_cast<int>(side)];
}

Hub::KeyState* Hub::findKey(const std::string& key) {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

// --- housekeeping ---------------------------------------------------------------------------

void Hub::readChanges() {
  if (stopped_) return;
  std::weak_ptr<bool> alive = alive_;
  changesTimer_.expires_after(settings_.changesEvery);
  changesTimer_.async_wait([this, alive](boost::system::error_code error) {
    if (error || alive.expired()) return;
    store_.changes([this, alive](Result<std::vector<Change>> changes) {
      if (alive.expired()) return;
      if (!changes) {
        ++metrics_.storeFailures;
      } else {
        for (const auto& change : changes.value()) {
          if (change.kind == Change::Kind::mail) {
            mailArrived(change.mailbox);
          } else {
            pairingChanged(change.serverKey, change.appKey);
          }
        }
      }
      // Goes on after a failed read too, so one failure doesn't end the feed. After stop() the
      // call returns at its first line.
      readChanges();
    });
  });
}

// Deletes outdated entries one batch at a time, then sets the timer for the next round.
void Hub::cleanUp() {
  if (stopped_) return;
  std::weak_ptr<bool> alive = alive_;
  store_.cleanUp(
      nowMs(), settings_.mailbox.ttlMs, settings_.cleanUpBatch,
      [this, alive](Result<CleanupCounts> counts) {
        if (alive.expired() || stopped_) return;
        if (!counts) ++metrics_.storeFailures;
        // A full batch means more is waiting: go on soon, in small steps, so that the
        // store never spends long on it at once.
        bool more =
            counts &&
            (counts.value().messages >= static_cast<std::int64_t>(settings_.cleanUpBatch) ||
             counts.value().registrations >= static_cast<std::int64_t>(settings_.cleanUpBatch));
        // With a batch of 500, a round that removed 500 messages is followed by another after 100
        // ms; one that removed 499 messages and fewer registrations waits the full interval. A
        // failure waits the full interval too.
        cleanUpTimer_.expires_after(more ? std::chrono::milliseconds(100) : settings_.cleanUpEvery);
        cleanUpTimer_.async_wait([this, alive](boost::system::error_code error) {
          if (!error && !alive.expired()) cleanUp();
        });
      });
}

void Hub::sweep() {
  const std::int64_t now = nowMs();
  const std::int64_t nowSeconds = now / 1000;
  // Keys idle for a while are forgotten once nothing of theirs is in flight; their pairings are
  // read again from the store when they come back.
  constexpr std::int64_t kIdleMs = 10 * 60 * 1000;
  for (auto it = keys_.begin(); it != keys_.end();) {
    KeyState& state = it->second;
    // Has to come before the test below, which keeps a key as long as it has a nonce. Forgetting a
    // nonce too soon would let the same request in again.
    state.nonces.forgetExpired(nowSeconds);
    bool busy = false;
    for (const auto& side : state.sides) {
      // Covers both sides of the key. Erasing one of these would lose a held poll, or leave a
      // store callback with a blank state in place of the one it was started for.
      busy = busy || side.waiter || side.taking || side.mayHaveMail || !side.pairingsWanted.empty();
    }
    // Measured from the last signed request: a key last used nine minutes ago stays, one last used
    // eleven minutes ago goes.
    if (!busy && state.nonces.empty() && now - state.lastUsedMs > kIdleMs) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto* map : {&addresses_, &pairingAddresses_}) {
    const Budget& budget =
        map == &addresses_ ? settings_.rates.address : settings_.rates.pairingAddress;
    // A bucket that is full again has no spending left to remember. Dropping it frees a place
    // under the address limit for a new address.
    std::erase_if(*map, [&](const auto& entry) { return entry.second.full(now, budget); });
  }
  metrics_.knownKeys = static_cast<std::int64_t>(keys_.size());
  if (stopped_) return;
  sweepTimer_.expires_after(settings_.sweepEvery);
  sweepTimer_.async_wait([this](boost::system::error_code error) {
    if (!error) sweep();
  });
}

// --- answers --------------------------------------------------------------------------------

void Hub::refuse(const Responder& responder, const Refusal& refusal) {
  metrics_.refused(refusal.code);
  logf("Refused ({}): {}", refusal.code, refusal.message);
  reply(responder, Answer{refusal.status, refusalJson(refusal), refusal.retryAfter});
}

void Hub::refuseStore(const Responder& responder, const Error& error) {
  // An error without a kind counts as a failure of the store itself. The cause goes to the log,
  // while the client gets a general text and is asked to wait five seconds.
  if (error.kind == kStoreFailure || error.kind.empty()) {
    ++metrics_.storeFailures;
    logf("Store failure: {}", error.message);
    return refuse(responder, refusal(503, "store_unavailable",
                                     "the relay can't reach its store; try again shortly", 5));
  }
  static const std::pair<const char*, int> kStatuses[] = {
      {"unknown_code", 404}, {"expired_code", 410}, {"code_taken", 409}, {"mailbox_full", 429}};
  // Kinds not in the table are answered as 400. Of those listed only a full mailbox carries a
  // retry time, as waiting can help there; an expired code stays expired.
  int status = 400;
  for (const auto& [code, code_status] : kStatuses) {
    if (error.kind == code) status = code_status;
  }
  refuse(responder, refusal(status, error.kind, error.message, status == 429 ? 5 : 0));
}

// Drops the answer when the connection has gone or no callback was set, so callers needn't test
// for either.
void Hub::reply(const Responder& responder, Answer answer) {
  if (responder.alive() && responder.send) responder.send(std::move(answer));
}

}  // namespace lumaro::relayd
