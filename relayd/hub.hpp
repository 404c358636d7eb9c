// The relay's logic: it checks each signed request (budgets, envelope, nonce, signature), then
// pairs, queues and hands out messages through the store, and holds polls until a message
// arrives. What it keeps in memory is a cache of the store plus the connections it holds: a
// process can be killed at any moment and another one takes over from the store.
//
// In memory, per key that spoke recently: its budgets, the nonces it used within the time
// window, and per side (its mailbox as a server or as a phone) the held poll, whether mail may be
// waiting, and its pairings as last read. Empty polls never reach the store: a poll asks the
// store only when this process queued a message for that mailbox, or the store reported one
// (a shared store's change feed, read four times a second).
//
// Not thread-safe: every call, and every completion, runs on the one event-loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relayd/guard.hpp"
#include "relayd/ice_servers.hpp"
#include "relayd/metrics.hpp"
#include "relayd/protocol.hpp"
#include "relayd/store.hpp"

namespace lumaro::relayd {

/** An HTTP answer: status, JSON body, and Retry-After seconds (0 for none). */
struct Answer {
  int status = 200;
  std::string body;
  int retryAfter = 0;
};

/** Where an answer goes: the connection that asked, held weakly, so that a connection closed
 *  meanwhile is seen before anything is taken from a mailbox for it. */
struct Responder {
  std::weak_ptr<void> owner;
  std::function<void(Answer)> send;

  bool alive() const { return !owner.expired(); }
};

struct HubSettings {
  ProtocolLimits protocol;
  RateLimits rates;
  MailboxLimits mailbox;
  std::int64_t codeLifetimeMs = 600'000;
  // How often a shared store's change feed is read: the delay a message crossing processes may
  // add, at a few cheap reads a second per process.
  std::chrono::milliseconds changesEvery{250};
  std::chrono::milliseconds cleanUpEvery{10'000};
  std::chrono::milliseconds sweepEvery{30'000};
  std::size_t cleanUpBatch = 5'000;
  /** Address prefixes with a budget in memory; past it, new prefixes share one budget. */
  std::size_t addressLimit = 1'000'000;
  /** STUN and TURN servers handed to servers (poll answers) and phones (register and poll
   *  answers) as "ice_servers"; none when empty. */
  IceSettings ice;
};

class Hub {
 public:
  Hub(boost::asio::io_context& loop, Store& store, HubSettings settings, Metrics& metrics);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  /** Reads the mailboxes with mail waiting, then starts the clean-up, the sweep and (for a
   *  shared store) the change feed. */
  void start();
  /** Answers every held poll at once (empty) and stops the timers. */
  void stop();

  /** One request to a signed endpoint, as posted; its answer goes to `responder`, at once or
   *  when a held poll ends. */
  void handle(Endpoint endpoint, std::string_view text, const AddressPrefix& from,
              Responder responder);

  std::size_t heldPolls() const { return heldPolls_; }
  std::size_t knownKeys() const { return keys_.size(); }

 private:
  struct Waiter;
  struct MailboxState {
    std::unique_ptr<Waiter> waiter;
    /** A message may be waiting in the store: this process queued one, or the store said so. */
    bool mayHaveMail = false;
    /** A take is on its way to the store. */
    bool taking = false;
    /** The pairings as last read; none when never read or changed since. */
    std::optional<std::vector<Pairing>> pairings;
    /** Bumped on every change, so that a read that raced one is not cached. */
    std::uint64_t pairingsVersion = 0;
    std::vector<std::function<void(const std::vector<Pairing>*)>> pairingsWanted;
  };
  struct KeyState {
    TokenBucket bucket;
    TokenBucket pairingBucket;
    NonceMemory nonces;
    MailboxState sides[2];
    std::int64_t lastUsedMs = 0;
  };
  /** A checked request, handed to the endpoint's operation. */
  struct Request {
    std::string key;
    Json body;
    Responder responder;
  };

  void dispatch(Endpoint endpoint, Request request);
  void serverJoin(Request request);
  void unpair(Request request, std::string serverKey, std::string appKey);
  void send(Request request, Side toSide, std::string recipient);
  void phoneRegister(Request request);
  void poll(Request request, Side side, std::chrono::milliseconds wait);

  /** Calls `use` with the pairings of the key's side (read from the store when not cached), or
   *  with nullptr when the store failed. */
  void withPairings(Side side, const std::string& key,
                    std::function<void(const std::vector<Pairing>*)> use);
  void pairingChanged(const std::string& serverKey, const std::string& appKey);
  void mailArrived(const Mailbox& mailbox);
  /** Hands out mail to the held poll of the mailbox, or ends it, as its state says. */
  void serve(Side side, const std::string& key);
  void finish(Side side, const std::string& key, std::vector<Message> messages);

  MailboxState& mailbox(Side side, const std::string& key);
  KeyState* findKey(const std::string& key);

  void readChanges();
  void cleanUp();
  void sweep();

  void refuse(const Responder& responder, const Refusal& refusal);
  void refuseStore(const Responder& responder, const Error& error);
  static void reply(const Responder& responder, Answer answer);

  boost::asio::io_context& loop_;
  Store& store_;
  const HubSettings settings_;
  Metrics& metrics_;

  std::unordered_map<std::string, KeyState> keys_;
  std::unordered_map<AddressPrefix, TokenBucket, AddressPrefixHash> addresses_;
  std::unordered_map<AddressPrefix, TokenBucket, AddressPrefixHash> pairingAddresses_;
  TokenBucket crowdedAddresses_;  // shared by new prefixes while the map is full
  std::size_t heldPolls_ = 0;
  std::uint64_t nextWaiter_ = 1;
  bool stopped_ = false;

  boost::asio::steady_timer changesTimer_;
  boost::asio::steady_timer cleanUpTimer_;
  boost::asio::steady_timer sweepTimer_;
  /** Alive while the hub is; completions of the store hold it weakly and check it. */
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumaro::relayd
