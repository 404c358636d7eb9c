/*
 * Keeps pairing codes, pairings and waiting messages in one SQLite file. A public call packs its
 * work into a closure and submit queues it; a single worker thread runs the closures in order
 * against prepared statements and posts each outcome back to the event loop, so completions run
 * there and not on the worker. Operations that read before they write run in a transaction. The
 * mutex covers the queue and the closed flag, while the connection needs no lock because one
 * thread at a time uses it. openSqliteStore must check, create and mark the file before the
 * statements can be prepared, and close drains the queue before they are released.
 */
#include "relayd/sqlite_store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

namespace lumaro::relayd {
namespace {

// Marks the file as this relay's store (PRAGMA application_id): "LMRY".
constexpr int kApplicationId = 0x4C4D5259;
// Written to the file's user_version whenever the store is opened.
constexpr int kSchemaVersion = 1;
// Expired codes are kept this long, so that a join can tell "expired" from "unknown".
constexpr std::int64_t kExpiredCodeMemoryMs = 3'600'000;

// The schema. Messages carry their byte count, so that the cap check needs no text functions.
// WAL with synchronous=NORMAL: a commit survives the relay process dying at any moment; only a
// power cut may lose the last commits, which for signalling that is useless after a minute and
// for a pairing the user simply repeats is the better trade than an fsync per message.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA foreign_keys=OFF;
CREATE TABLE IF NOT EXISTS registrations(
  lookup TEXT PRIMARY KEY,
  app_key TEXT NOT NULL,
  app_name TEXT NOT NULL,
  app_mac TEXT NOT NULL,
  expires_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS registrations_by_expiry ON registrations(expires_ms);
CREATE TABLE IF NOT EXISTS pairings(
  server_key TEXT NOT NULL,
  app_key TEXT NOT NULL,
  server_name TEXT NOT NULL,
  server_mac TEXT NOT NULL,
  app_name TEXT NOT NULL,
  paired_ms INTEGER NOT NULL,
  PRIMARY KEY(server_key, app_key)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS pairings_by_app ON pairings(app_key, server_key);
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  side INTEGER NOT NULL,
  recipient TEXT NOT NULL,
  sender TEXT NOT NULL,
  session TEXT NOT NULL,
  payload TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  sent_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS messages_by_mailbox ON messages(side, recipient, id);
CREATE INDEX IF NOT EXISTS messages_by_time ON messages(sent_ms);
)sql";

// SQLite's message describes the latest call on the connection, so build the error before making
// another one. The handle can be null when SQLite could not allocate it, which is the
// out-of-memory case.
Error storeError(sqlite3* db, std::string_view what) {
  return Error(fmt::format("store: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"),
               kStoreFailure);
}

/** One prepared statement, reset on every way out. */
class Statement {
 public:
  // The persistent flag tells SQLite that the statement will be kept and reused many times. A
  // failed prepare leaves a null pointer, which callers must test with ready() before binding or
  // stepping.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK)
      stmt_ = nullptr;
  }
  // Finalizing null does nothing, so a statement that failed to prepare needs no special case.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ready() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  /** Binds the arguments in order (texts and integers). */
  template <typename... Args>
  void bind(const Args&... args) {
    // SQLite refuses to bind to a statement that has been stepped and not reset. Bindings survive
    // a reset, so they are cleared too, and no value from an earlier call can linger.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // SQLite numbers its parameters from 1, and the fold runs from left to right, so the first
    // argument fills the first question mark.
    int index = 0;
    (bindOne(++index, args), ...);
  }
  /** SQLITE_ROW, SQLITE_DONE or an error code. */
  int step() { return sqlite3_step(stmt_); }
  std::string text(int column) const {
    // The pointer is valid only until the next step or reset, so the text is copied out here. The
    // byte count is asked for after the text, the order SQLite recommends; a NULL column becomes
    // an empty string.
    const auto* bytes = sqlite3_column_text(stmt_, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  void reset() { sqlite3_reset(stmt_); }

 private:
  void bindOne(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string need not live
    // until the step.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bindOne(int index, const std::string& text) { bindOne(index, std::string_view(text)); }
  void bindOne(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void bindOne(int index, int value) { sqlite3_bind_int64(stmt_, index, value); }

  sqlite3_stmt* stmt_ = nullptr;
};

/** Runs a statement that returns no rows. */
Status run(sqlite3* db, Statement& statement, std::string_view what) {
  int rc = statement.step();
  // Resetting before the result is checked ends the statement on failure too, so it holds no lock
  // into the next operation. The reset repeats the step's error, so storeError can still read its
  // message.
  statement.reset();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return storeError(db, what);
  return {};
}

// Unlike a prepared Statement, this runs several statements separated by semicolons, as the schema
// needs. It stops at the first that fails, and those before it keep their effect.
Status exec(sqlite3* db, const char* sql, std::string_view what) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown failure";
    // SQLite allocated the message, so SQLite has to free it, after the copy above was taken.
    sqlite3_free(message);
    return Error(fmt::format("store: {}: {}", what, text), kStoreFailure);
  }
  return {};
}

// Owns the connection and the worker thread. Operations capture their arguments by value, because
// they run after the public call has returned.
class SqliteStore final : public Store {
 public:
  SqliteStore(boost::asio::io_context& loop, sqlite3* db) : loop_(loop), db_(db) {
    // Started in the constructor's body, when the mutex, the queue and the condition variable that
    // work() uses already exist.
    worker_ = std::thread([this] { work(); });
  }

  // close() joins the worker and finalizes the statements first; sqlite3_close refuses a
  // connection that still has live statements.
  ~SqliteStore() override {
    close();
    sqlite3_close(db_);
  }

  // Runs once, after the tables exist, since SQLite checks table and column names while preparing.
  // No operation may be submitted before it succeeds.
  Status prepare() {
    // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first write,
    // which can fail after the reads have already been done.
    statements_.begin = std::make_unique<Statement>(db_, "BEGIN IMMEDIATE");
    statements_.commit = std::make_unique<Statement>(db_, "COMMIT");
    statements_.rollback = std::make_unique<Statement>(db_, "ROLLBACK");
    statements_.findRegistration = std::make_unique<Statement>(
        db_, "SELECT app_key, app_name, app_mac, expires_ms FROM registrations WHERE lookup = ?");
    // Replacing lets a phone renew its own code and lets a new phone take over an expired one;
    // registerCode rules out the other cases first.
    statements_.putRegistration = std::make_unique<Statement>(
        db_,
        "INSERT OR REPLACE INTO registrations(lookup, app_key, app_name, app_mac, expires_ms) "
        "VALUES(?, ?, ?, ?, ?)");
    statements_.dropRegistration =
        std::make_unique<Statement>(db_, "DELETE FROM registrations WHERE lookup = ?");
    // Pairing the same two keys again overwrites the row with the new names, MACs and time instead
    // of adding a second one.
    statements_.putPairing = std::make_unique<Statement>(
        db_,
        "INSERT OR REPLACE INTO pairings(server_key, app_key, server_name, server_mac, app_name, "
        "paired_ms) VALUES(?, ?, ?, ?, ?, ?)");
    statements_.dropPairing = std::make_unique<Statement>(
        db_, "DELETE FROM pairings WHERE server_key = ? AND app_key = ?");
    statements_.pairingsOfServer = std::make_unique<Statement>(
        db_,
        "SELECT server_key, server_name, server_mac, app_key, app_name, paired_ms FROM pairings "
        "WHERE server_key = ? ORDER BY paired_ms, app_key");
    statements_.pairingsOfApp = std::make_unique<Statement>(
        db_,
        "SELECT server_key, server_name, server_mac, app_key, app_name, paired_ms FROM pairings "
        "WHERE app_key = ? ORDER BY paired_ms, server_key");
    // The sum over no rows is NULL, which coalesce turns into 0. The time filter keeps expired
    // messages that await cleanup from filling a mailbox.
    statements_.mailboxUse =
        std::make_unique<Statement>(db_,
                                    "SELECT count(*), coalesce(sum(bytes), 0) FROM messages "
                                    "WHERE side = ? AND recipient = ? AND sent_ms >= ?");
    statements_.putMessage = std::make_unique<Statement>(
        db_,
        "INSERT INTO messages(side, recipient, sender, session, payload, bytes, sent_ms) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)");
    statements_.readMailbox =
        std::make_unique<Statement>(db_,
                                    "SELECT id, sender, session, payload, sent_ms FROM messages "
                                    "WHERE side = ? AND recipient = ? ORDER BY id");
    // The id bound limits the delete to messages up to the last one take() has read.
    statements_.emptyMailbox = std::make_unique<Statement>(
        db_, "DELETE FROM messages WHERE side = ? AND recipient = ? AND id <= ?");
    statements_.pendingMailboxes = std::make_unique<Statement>(
        db_, "SELECT DISTINCT side, recipient FROM messages WHERE sent_ms >= ?");
    // The limit sits in a subquery because a plain DELETE accepts LIMIT only in specially
    // configured SQLite builds. Sorting by time removes the oldest first.
    statements_.expiredMessages = std::make_unique<Statement>(
        db_,
        "DELETE FROM messages WHERE id IN "
        "(SELECT id FROM messages WHERE sent_ms < ? ORDER BY sent_ms LIMIT ?)");
    statements_.expiredRegistrations = std::make_unique<Statement>(
        db_,
        "DELETE FROM registrations WHERE lookup IN "
        "(SELECT lookup FROM registrations WHERE expires_ms < ? ORDER BY expires_ms LIMIT ?)");
    for (auto* statement :
         {&statements_.begin, &statements_.commit, &statements_.rollback,
          &statements_.findRegistration, &statements_.putRegistration,
          &statements_.dropRegistration, &statements_.putPairing, &statements_.dropPairing,
          &statements_.pairingsOfServer, &statements_.pairingsOfApp, &statements_.mailboxUse,
          &statements_.putMessage, &statements_.readMailbox, &statements_.emptyMailbox,
          &statements_.pendingMailboxes, &statements_.expiredMessages,
          &statements_.expiredRegistrations}) {
      if (!(*statement)->ready()) return storeError(db_, "prepare");
    }
    return {};
  }

  // Saves a code unless another phone holds the same one and it has not yet expired. Checking and
  // saving share a transaction, so no other writer can take the code in between.
  void registerCode(Registration r, StatusCompletion done) override {
    submit<Status>(std::move(done), [this, r = std::move(r)]() -> Status {
      return transaction([&]() -> Status {
        auto& find = *statements_.findRegistration;
        find.bind(r.lookup);
        int rc = find.step();
        if (rc == SQLITE_ROW) {
          // Column numbers follow the SELECT list in prepare(): 0 is app_key and 3 is expires_ms.
          // Both are read before the reset, which discards the row.
          bool sameApp = find.text(0) == r.appKey;
          bool stillValid = find.integer(3) > nowMs();
          find.reset();
          if (!sameApp && stillValid)
            return Error("another phone shows this code; make a new one", "code_taken");
        } else {
          find.reset();
          if (rc != SQLITE_DONE) return storeError(db_, "read code");
        }
        auto& put = *statements_.putRegistration;
        put.bind(r.lookup, r.appKey, r.appName, r.appMac, r.expiresMs);
        return run(db_, put, "save code");
      });
    });
  }

  // Trades a code for a pairing. Deleting the code and saving the pairing commit together, so a
  // code works once, and a failed save leaves it usable.
  void join(std::string lookup, std::string serverKey, std::string serverName,
            std::string serverMac, std::int64_t nowMs, Completion<Pairing> done) override {
    submit<Result<Pairing>>(
        std::move(done),
        [this, lookup = std::move(lookup), serverKey = std::move(serverKey),
         serverName = std::move(serverName), serverMac = std::move(serverMac),
         nowMs]() -> Result<Pairing> {
          Pairing pairing;
          Status status = transaction([&]() -> Status {
            auto& find = *statements_.findRegistration;
            find.bind(lookup);
            int rc = find.step();
            if (rc != SQLITE_ROW) {
              find.reset();
              // Finding no row is a normal answer and becomes unknown_code below; other results
              // are store failures.
              if (rc != SQLITE_DONE) return storeError(db_, "read code");
              return Error("no phone shows this code; check it or make a new one", "unknown_code");
            }
            pairing.appKey = find.text(0);
            pairing.appName = find.text(1);
            pairing.appMac = find.text(2);
            std::int64_t expires = find.integer(3);
            find.reset();
            // A code whose expiry equals the current time has expired, matching the strict
            // comparison in registerCode. The row stays in place, so a repeated attempt is still
            // told "expired" until cleanUp removes it.
            if (expires <= nowMs)
              return Error("this code has expired; make a new one on the phone", "expired_code");
            auto& drop = *statements_.dropRegistration;
            drop.bind(lookup);
            if (Status s = run(db_, drop, "spend code"); !s) return s;
            pairing.serverKey = serverKey;
            pairing.serverName = serverName;
            pairing.serverMac = serverMac;
            pairing.pairedMs = nowMs;
            auto& put = *statements_.putPairing;
            put.bind(pairing.serverKey, pairing.appKey, pairing.serverName, pairing.serverMac,
                     pairing.appName, pairing.pairedMs);
            return run(db_, put, "save pairing");
          });
          if (!status) return status.error();
          return pairing;
        });
  }

  // A single DELETE commits by itself and needs no explicit transaction. The answer is false when
  // the two keys were not paired, which is not an error.
  void unpair(std::string serverKey, std::string appKey, Completion<bool> done) override {
    submit<Result<bool>>(
        std::move(done),
        [this, serverKey = std::move(serverKey), appKey = std::move(appKey)]() -> Result<bool> {
          auto& drop = *statements_.dropPairing;
          drop.bind(serverKey, appKey);
          if (Status s = run(db_, drop, "end pairing"); !s) return s.error();
          return sqlite3_changes(db_) > 0;
        });
  }

  void pairingsOf(Side side, std::string key, Completion<std::vector<Pairing>> done) override {
    submit<Result<std::vector<Pairing>>>(
        std::move(done), [this, side, key = std::move(key)]() -> Result<std::vector<Pairing>> {
          auto& query =
              side == Side::server ? *statements_.pairingsOfServer : *statements_.pairingsOfApp;
          query.bind(key);
          std::vector<Pairing> pairings;
          int rc;
          while ((rc = query.step()) == SQLITE_ROW) {
            // Filled by position, so the column order of both pairing queries must match Pairing's
            // members. The row has nothing for the last one, which is left empty.
            pairings.push_back(Pairing{query.text(0),
                                       query.text(1),
                                       query.text(2),
                                       query.text(3),
                                       query.text(4),
                                       query.integer(5),
                                       {}});
          }
          query.reset();
          // The loop also ends on an error, so the last result decides whether the list is
          // complete; a partial list is not returned.
          if (rc != SQLITE_DONE) return storeError(db_, "read pairings");
          return pairings;
        });
  }

  void deliver(Mailbox to, Message message, MailboxLimits limits, StatusCompletion done) override {
    submit<Status>(
        std::move(done),
        [this, to = std::move(to), message = std::move(message), limits]() -> Status {
          return transaction([&]() -> Status {
            // The same sum is stored in the bytes column, so the cap compares like with like. Keys
            // and other row data are not counted.
            const std::int64_t bytes =
                static_cast<std::int64_t>(message.payload.size() + message.session.size());
            auto& use = *statements_.mailboxUse;
            // With sentMs 100000 and a ttlMs of 60000, messages sent at 40000 or later count
            // towards the limits.
            use.bind(static_cast<int>(to.side), to.key, message.sentMs - limits.ttlMs);
            if (use.step() != SQLITE_ROW) {
              use.reset();
              return storeError(db_, "read mailbox");
            }
            std::int64_t count = use.integer(0);
            std::int64_t used = use.integer(1);
            use.reset();
            // The new message is included, so a mailbox may become exactly full: with a limit of
            // 10, nine waiting messages let a tenth in, and ten refuse the next.
            if (count + 1 > static_cast<std::int64_t>(limits.messages) ||
                used + bytes > static_cast<std::int64_t>(limits.bytes))
              return Error("the recipient has too many messages waiting; try again shortly",
                           "mailbox_full");
            auto& put = *statements_.putMessage;
            put.bind(static_cast<int>(to.side), to.key, message.from, message.session,
                     message.payload, bytes, message.sentMs);
            return run(db_, put, "queue message");
          });
        });
  }

  // Hands over a mailbox and empties it in one transaction. After the commit the store has no copy
  // left, so a message the caller then loses is not delivered again.
  void take(Mailbox from, std::int64_t nowMs, std::int64_t ttlMs,
            Completion<std::vector<Message>> done) override {
    submit<Result<std::vector<Message>>>(
        std::move(done),
        [this, from = std::move(from), nowMs, ttlMs]() -> Result<std::vector<Message>> {
          std::vector<Message> messages;
          Status status = transaction([&]() -> Status {
            auto& read = *statements_.readMailbox;
            read.bind(static_cast<int>(from.side), from.key);
            // Ids start at 1, so -1 can stand for a mailbox without rows.
            std::int64_t lastId = -1;
            int rc;
            while ((rc = read.step()) == SQLITE_ROW) {
              // Noted before the age check, so expired messages are deleted along with the rest.
              // If id 5 is too old and 6 and 7 are fresh, the caller gets 6 and 7 and the delete
              // covers everything up to 7.
              lastId = read.integer(0);
              std::int64_t sent = read.integer(4);
              if (sent < nowMs - ttlMs) continue;
              messages.push_back(Message{read.text(1), read.text(2), read.text(3), sent});
            }
            read.reset();
            if (rc != SQLITE_DONE) return storeError(db_, "read mailbox");
            if (lastId < 0) return {};
            auto& empty = *statements_.emptyMailbox;
            empty.bind(static_cast<int>(from.side), from.key, lastId);
            return run(db_, empty, "empty mailbox");
          });
          // If the delete or the commit failed, the messages read so far are dropped here. The
          // rollback keeps their rows, so a later take() can return them.
          if (!status) return status.error();
          return messages;
        });
  }

  // Lists mailboxes that hold at least one unexpired message, each once, without removing
  // anything.
  void pendingMailboxes(std::int64_t nowMs, std::int64_t ttlMs,
                        Completion<std::vector<Mailbox>> done) override {
    submit<Result<std::vector<Mailbox>>>(
        std::move(done), [this, nowMs, ttlMs]() -> Result<std::vector<Mailbox>> {
          auto& query = *statements_.pendingMailboxes;
          query.bind(nowMs - ttlMs);
          std::vector<Mailbox> mailboxes;
          int rc;
          while ((rc = query.step()) == SQLITE_ROW) {
            // The column holds the number deliver() cast from the side, so this mapping needs
            // Side::server to be 0.
            mailboxes.push_back(
                Mailbox{query.integer(0) == 0 ? Side::server : Side::phone, query.text(1)});
          }
          query.reset();
          if (rc != SQLITE_DONE) return storeError(db_, "read mailboxes");
          return mailboxes;
        });
  }

  // Removes at most `batch` messages and `batch` codes per call, which bounds how long the worker
  // is busy. The two deletes commit separately, so the first stands even if the second fails.
  void cleanUp(std::int64_t nowMs, std::int64_t ttlMs, std::size_t batch,
               Completion<CleanupCounts> done) override {
    submit<Result<CleanupCounts>>(
        std::move(done), [this, nowMs, ttlMs, batch]() -> Result<CleanupCounts> {
          CleanupCounts counts;
          auto& messages = *statements_.expiredMessages;
          messages.bind(nowMs - ttlMs, static_cast<std::int64_t>(batch));
          if (Status s = run(db_, messages, "remove old messages"); !s) return s.error();
          // Read before the next DELETE runs, which would overwrite the count.
          counts.messages = sqlite3_changes(db_);
          auto& codes = *statements_.expiredRegistrations;
          // At a time of 10,000,000 ms, codes that expired before 6,400,000 are removed.
          codes.bind(nowMs - kExpiredCodeMemoryMs, static_cast<std::int64_t>(batch));
          if (Status s = run(db_, codes, "remove old codes"); !s) return s.error();
          counts.registrations = sqlite3_changes(db_);
          return counts;
        });
  }

  bool shared() const override { return false; }

  void changes(Completion<std::vector<Change>> done) override {
    // Nobody else writes this file: there is never anything to report, but a closed store
    // answers like every other call.
    submit<Result<std::vector<Change>>>(
        std::move(done), [] { return Result<std::vector<Change>>(std::vector<Change>{}); });
  }

  // Calls that were queued earlier still run and post their outcomes; later ones are answered with
  // an error. A repeated call returns at once.
  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    wake_.notify_all();
    // The lock was released above because the worker needs it to see closed_ and finish; joining
    // while holding it would deadlock.
    if (worker_.joinable()) worker_.join();
    // Must follow the join, since the worker uses the statements until its queue is empty.
    statements_ = {};
  }

 private:
  struct Statements {
    std::unique_ptr<Statement> begin, commit, rollback;
    std::unique_ptr<Statement> findRegistration, putRegistration, dropRegistration;
    std::unique_ptr<Statement> putPairing, dropPairing, pairingsOfServer, pairingsOfApp;
    std::unique_ptr<Statement> mailboxUse, putMessage, readMailbox, emptyMailbox;
    std::unique_ptr<Statement> pendingMailboxes, expiredMessages, expiredRegistrations;
  };

  // Wall-clock time for registerCode, whose caller passes no current time. It is comparable with
  // the stored expiry times, which a steady clock would not be.
  static std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  /** Runs `body` between BEGIN IMMEDIATE and COMMIT, rolling back when it fails. */
  template <typename Body>
  Status transaction(Body&& body) {
    // When BEGIN fails no transaction is open, so there is nothing to roll back.
    if (Status s = run(db_, *statements_.begin, "begin"); !s) return s;
    Status status = body();
    if (status) status = run(db_, *statements_.commit, "commit");
    // This covers a failed COMMIT as well; a transaction left open would make the next BEGIN fail.
    // The rollback's own result is dropped so that the caller sees the first error.
    if (!status) (void)run(db_, *statements_.rollback, "rollback");
    return status;
  }

  /** Queues `operation` for the store's thread; its outcome goes to `done` on the loop. */
  template <typename Outcome, typename Done, typename Operation>
  void submit(Done done, Operation operation) {
    {
      // Testing closed_ and queueing happen under one lock, so no operation can slip in after the
      // worker has found the queue empty and left.
      std::lock_guard lock(mutex_);
      if (!closed_) {
        // std::function requires a copyable callable, so both the completion and the operation
        // must be copyable, even though they are moved here.
        queue_.push_back(
            [this, done = std::move(done), operation = std::move(operation)]() mutable {
              Outcome outcome = operation();
              boost::asio::post(loop_,
                                [done = std::move(done), outcome = std::move(outcome)]() mutable {
                                  done(std::move(outcome));
                                });
            });
        wake_.notify_one();
        return;
      }
    }
    // A closed store answers through the loop too, so `done` does not run inside the caller's own
    // call.
    Outcome failed = Error("store: closed", kStoreFailure);
    boost::asio::post(loop_, [done = std::move(done), failed = std::move(failed)]() mutable {
      done(std::move(failed));
    });
  }

  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        // Tested on the queue and not on closed_, so that work left at closing time is still done.
        if (queue_.empty()) return;  // closed, and everything asked was done
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so the event loop can queue more work while SQLite blocks.
      task();
    }
  }

  // Held by reference: the loop must outlive the store, whose worker posts to it.
  boost::asio::io_context& loop_;
  sqlite3* db_;
  Statements statements_;  // used only by the worker thread (and by prepare before it runs)

  std::mutex mutex_;  // guards queue_ and closed_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::thread worker_;
};

}  // namespace

// Opens the file, refuses one that belongs to something else, creates the missing tables and marks
// the file, then hands the connection to a new store.
Result<std::unique_ptr<Store>> openSqliteStore(boost::asio::io_context& loop,
                                               const std::string& file) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection. That is allowed because this
  // function uses it first and the worker afterwards, not both at once.
  int rc = sqlite3_open_v2(
      file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the error text and must be closed
    // after the text is copied.
    Error error = storeError(db, "open " + file);
    sqlite3_close(db);
    return error;
  }
  // Waits up to 5 seconds for a lock held by another connection before reporting the database as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  auto fail = [&](Error error) -> Result<std::unique_ptr<Store>> {
    sqlite3_close(db);
    return error;
  };
  // A file that holds tables but is not marked as ours is someone else's database.
  int applicationId = 0;
  // Counts everything in the schema, indexes included. A new file has 0 and is accepted whatever
  // its mark; a reopened store has entries and must carry the relay's mark.
  int tables = 0;
  {
    // Both statements end with this block, before the schema runs, because SQLite will not switch
    // the journal mode while another statement is still reading.
    Statement id(db, "PRAGMA application_id");
    Statement count(db, "SELECT count(*) FROM sqlite_schema");
    if (!id.ready() || !count.ready() || id.step() != SQLITE_ROW || count.step() != SQLITE_ROW)
      return fail(storeError(db, "open " + file));
    applicationId = static_cast<int>(id.integer(0));
    tables = static_cast<int>(count.integer(0));
  }
  if (tables > 0 && applicationId != kApplicationId)
    return fail(Error(fmt::format("store: {} is not a store of this relay", file), kStoreFailure));
  if (Status s = exec(db, kSchema, "create tables"); !s) return fail(s.error());
  if (Status s = exec(db,
                      fmt::format("PRAGMA application_id={}; PRAGMA user_version={};",
                                  kApplicationId, kSchemaVersion)
                          .c_str(),
                      "mark file");
      !s)
    return fail(s.error());
  // From here the store owns the connection and closes it in its destructor, so the failure path
  // below must not use fail(), which would close it a second time.
  auto store = std::make_unique<SqliteStore>(loop, db);
  // The worker is already waiting but touches no statement before the first submit, whose lock
  // also makes the prepared statements visible to it.
  if (Status s = store->prepare(); !s) return s.error();
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace lumaro::relayd
