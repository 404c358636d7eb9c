// What the relay keeps: pairing codes waiting for a server, pairings, and a mailbox of signalling
// messages per recipient. Two stores implement it: SQLite in one file (one relay process) and
// PostgreSQL (several relay processes sharing one database).
//
// Every operation is asynchronous: it returns at once and calls its completion later, always on
// the io_context the store was built with (the relay's event loop), never from inside the call
// itself. Completions report a failure of the store itself with the kind kStoreFailure; refusals
// that the requester caused carry one of the protocol's error codes as their kind
// ("unknown_code", "expired_code", "code_taken", "mailbox_full").
//
// Guarantees the relay relies on:
// - a message is handed out by `take` at most once, and the messages of one mailbox come out in
//   the order their `deliver` calls completed, also when several processes share the store;
// - a completed `deliver`, `join`, `registerCode` or `unpair` survives a restart of the process
//   and of the database;
// - `join` spends the code: of two joins of one code, exactly one succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace lumaro::relayd {

inline constexpr const char* kStoreFailure = "store";

/** Whose mailbox: a server's (filled by phones) or a phone's (filled by servers). */
enum class Side : std::uint8_t { server = 0, phone = 1 };

struct Mailbox {
  Side side = Side::server;
  std::string key;  // the recipient's public key text (44 characters)

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

struct Message {
  std::string from;  // the sender's public key text, as the relay authenticated it
  std::string session;
  std::string payload;
  std::int64_t sentMs = 0;  // Unix time in milliseconds when it was queued
};

struct Pairing {
  std::string serverKey;
  std::string serverName;
  std::string serverMac;
  std::string appKey;
  std::string appName;
  std::int64_t pairedMs = 0;
  /** Only in the answer of `join`: the MAC the phone registered with its code. */
  std::string appMac;
};

/** A pairing code a phone shows, known to the relay only by its lookup value. */
struct Registration {
  std::string lookup;  // 64 lowercase hex digits
  std::string appKey;
  std::string appName;
  std::string appMac;
  std::int64_t expiresMs = 0;
};

struct MailboxLimits {
  std::size_t messages = 64;
  std::size_t bytes = 256 * 1024;  // payload and session bytes of the messages waiting
  std::int64_t ttlMs = 60'000;     // older messages are never handed out
};

/** Something another process changed that this process may hold in memory. */
struct Change {
  enum class Kind : std::uint8_t { mail, pairing } kind = Kind::mail;
  /** For mail: the mailbox that received a message. */
  Mailbox mailbox;
  /** For pairing: the two keys whose pairing was made or ended. */
  std::string serverKey;
  std::string appKey;
};

struct CleanupCounts {
  std::int64_t messages = 0;
  std::int64_t registrations = 0;
};

template <typename T>
using Completion = std::function<void(Result<T>)>;
using StatusCompletion = std::function<void(Status)>;

class Store {
 public:
  virtual ~Store() = default;

  /** Makes a code known. A registration of the same lookup by the same app replaces the older
   *  one; one by another app while the older one is still valid is refused ("code_taken"). */
  virtual void registerCode(Registration registration, StatusCompletion done) = 0;

  /** Pairs the server with the phone that registered `lookup`, spending the code. Refused with
   *  "unknown_code" when no such code exists, "expired_code" when it has expired. A pairing of
   *  the same two keys that already exists is replaced (new names, MAC and time). */
  virtual void join(std::string lookup, std::string serverKey, std::string serverName,
                    std::string serverMac, std::int64_t nowMs, Completion<Pairing> done) = 0;

  /** Ends the pairing of the two keys; true when one existed. */
  virtual void unpair(std::string serverKey, std::string appKey, Completion<bool> done) = 0;

  /** Every pairing of one server (side server) or of one phone (side phone), oldest first. */
  virtual void pairingsOf(Side side, std::string key, Completion<std::vector<Pairing>> done) = 0;

  /** Queues a message. Refused with "mailbox_full" when the unexpired messages waiting there
   *  would pass either limit. Expired messages never count. */
  virtual void deliver(Mailbox to, Message message, MailboxLimits limits,
                       StatusCompletion done) = 0;

  /** Takes every unexpired message waiting in the mailbox, oldest first, and removes them
   *  (expired ones are removed too). */
  virtual void take(Mailbox from, std::int64_t nowMs, std::int64_t ttlMs,
                    Completion<std::vector<Message>> done) = 0;

  /** The mailboxes that hold unexpired messages now; the relay asks once at start-up. */
  virtual void pendingMailboxes(std::int64_t nowMs, std::int64_t ttlMs,
                                Completion<std::vector<Mailbox>> done) = 0;

  /** Removes expired messages and registrations, at most `batch` rows of each per call. */
  virtual void cleanUp(std::int64_t nowMs, std::int64_t ttlMs, std::size_t batch,
                       Completion<CleanupCounts> done) = 0;

  /** Whether other processes may change the store (then the relay reads `changes` four times
   *  a second). */
  virtual bool shared() const = 0;

  /** What changed since the previous call (every change by any process, this one's included,
   *  each reported once and in commit order). The first call only sets the starting point and
   *  reports nothing. A store that is not shared reports nothing. */
  virtual void changes(Completion<std::vector<Change>> done) = 0;

  /** Cancels nothing that was asked; further calls fail. Called before the event loop ends. */
  virtual void close() = 0;
};

}  // namespace lumaro::relayd
