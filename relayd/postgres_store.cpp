// The shared store on PostgreSQL, driven by libpq's asynchronous calls from the relay's event loop.
//
// A small pool of connections serves the operations in the order they were asked; when every
// connection is busy they wait in a queue. Each connection's socket is watched for readability
// through a stream_descriptor that never owns it (libpq closes it), and nothing here waits on the
// loop's thread after the factory returns: answers are read when the socket says they are there.
//
// A connection that fails (the server restarted, the network dropped) fails the operation it ran
// with kStoreFailure and is made again in the background, quickly at first and then once a second.
// An idle connection keeps a read waiting, so a restart of the server is noticed before the next
// operation is sent on a dead session. An operation is never sent twice: after a lost answer it
// can't be known whether a COMMIT went through, and a `take` sent twice could lose messages.
//
// How the guarantees of store.hpp hold between processes:
// - `deliver` takes a transaction-level advisory lock on a hash of the mailbox before it counts
//   what waits there, so two processes can't both pass the limits, and the messages of one
//   mailbox get their ids (and their transaction ids) in the order they commit; other mailboxes
//   are not held up (unless their hashes collide, which only costs a wait);
// - `take` is one DELETE ... RETURNING: of two processes deleting the same rows, the second
//   waits for the first and then finds them gone;
// - `join` deletes the registration and writes the pairing in one statement, so one of two joins
//   gets the row and the other finds none;
// - `changes` reads the rows written by transactions below the horizon of its snapshot (the
//   oldest transaction still running): every transaction below it has ended, and no new one can
//   get an id below it, so the rows between the previous horizon and this one are final when read
//   and none is missed even though ids commit out of order.
//
// Expired registrations stay for an hour after they expire (cleanUp leaves them), so that a
// phone's late code is answered "expired_code" rather than "unknown_code".
//
// Everything here runs on the loop's thread: the store's calls must be made there too.
#include "relayd/postgres_store.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lumaro::relayd {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/** A statement that gets no answer in this time is taken for a dead connection. */
constexpr auto kOperationTimeout = 20s;
constexpr auto kConnectTimeout = 10s;
constexpr std::chrono::milliseconds kFirstRetry = 50ms;
constexpr std::chrono::milliseconds kLongestRetry = 1s;
/** How long after its expiry a registration is kept to tell "expired_code" from "unknown_code". */
constexpr std::int64_t kExpiredCodeKeptMs = 3'600'000;
// The advisory lock serializes schema creation between processes starting at once (its number is
// any, as long as every process uses the same). The pairing_changes rows are only read by the
// change feed, a few seconds after they are written; ten minutes leaves room for a process that was
// stalled for a while.
constexpr const char* kSchema = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(7311529046157440917);
CREATE TABLE IF NOT EXISTS registrations (
  lookup text PRIMARY KEY,
  app_key text NOT NULL,
  app_name text NOT NULL,
  app_mac text NOT NULL,
  expires_ms bigint NOT NULL
);
CREATE INDEX IF NOT EXISTS registrations_by_expiry ON registrations (expires_ms);
CREATE TABLE IF NOT EXISTS pairings (
  server_key text NOT NULL,
  app_key text NOT NULL,
  server_name text NOT NULL,
  server_mac text NOT NULL,
  app_name text NOT NULL,
  app_mac text NOT NULL,
  paired_ms bigint NOT NULL,
  PRIMARY KEY (server_key, app_key)
);
CREATE INDEX IF NOT EXISTS pairings_by_app ON pairings (app_key);
CREATE TABLE IF NOT EXISTS messages (
  id bigserial PRIMARY KEY,
  side smallint NOT NULL,
  mailbox_key text NOT NULL,
  from_key text NOT NULL,
  session bytea NOT NULL,
  payload bytea NOT NULL,
  sent_ms bigint NOT NULL,
  txid xid8 NOT NULL DEFAULT pg_current_xact_id()
);
CREATE INDEX IF NOT EXISTS messages_by_mailbox ON messages (side, mailbox_key, id);
CREATE INDEX IF NOT EXISTS messages_by_txid ON messages (txid);
CREATE INDEX IF NOT EXISTS messages_by_age ON messages (sent_ms);
CREATE TABLE IF NOT EXISTS pairing_changes (
  id bigserial PRIMARY KEY,
  server_key text NOT NULL,
  app_key text NOT NULL,
  made timestamptz NOT NULL DEFAULT clock_timestamp(),
  txid xid8 NOT NULL DEFAULT pg_current_xact_id()
);
CREATE INDEX IF NOT EXISTS pairing_changes_by_txid ON pairing_changes (txid);
CREATE INDEX IF NOT EXISTS pairing_changes_by_age ON pairing_changes (made);
COMMIT;
)sql";

constexpr const char* kRegisterSql = R"sql(
INSERT INTO registrations AS r (lookup, app_key, app_name, app_mac, expires_ms)
VALUES ($1::text, $2::text, $3::text, $4::text, $5::bigint)
ON CONFLICT (lookup) DO UPDATE SET app_key = excluded.app_key, app_name = excluded.app_name,
  app_mac = excluded.app_mac, expires_ms = excluded.expires_ms
WHERE r.app_key = excluded.app_key OR r.expires_ms <= $6::bigint
RETURNING 1
)sql";

constexpr const char* kJoinSql = R"sql(
WITH spent AS (
  DELETE FROM registrations WHERE lookup = $1::text AND expires_ms > $5::bigint
  RETURNING app_key, app_name, app_mac
), paired AS (
  INSERT INTO pairings AS p (server_key, app_key, server_name, server_mac, app_name, app_mac,
    paired_ms)
  SELECT $2::text, app_key, $3::text, $4::text, app_name, app_mac, $5::bigint FROM spent
  ON CONFLICT (server_key, app_key) DO UPDATE SET server_name = excluded.server_name,
    server_mac = excluded.server_mac, app_name = excluded.app_name, app_mac = excluded.app_mac,
    paired_ms = excluded.paired_ms
  RETURNING server_key, server_name, server_mac, app_key, app_name, paired_ms, app_mac
), noted AS (
  INSERT INTO pairing_changes (server_key, app_key) SELECT server_key, app_key FROM paired
)
SELECT server_key, server_name, server_mac, app_key, app_name, paired_ms, app_mac FROM paired
)sql";

// Run after the join, in a transaction of its own: only read when the join found no valid code.
constexpr const char* kExpiredCodeSql =
    "SELECT 1 FROM registrations WHERE lookup = $1::text AND expires_ms <= $2::bigint";

constexpr const char* kUnpairSql = R"sql(
WITH gone AS (
  DELETE FROM pairings WHERE server_key = $1::text AND app_key = $2::text
  RETURNING server_key, app_key
), noted AS (
  INSERT INTO pairing_changes (server_key, app_key) SELECT server_key, app_key FROM gone
)
SELECT count(*) FROM gone
)sql";

constexpr const char* kPairingsOfServerSql = R"sql(
SELECT server_key, server_name, server_mac, app_key, app_name, paired_ms FROM pairings
WHERE server_key = $1::text ORDER BY paired_ms, app_key
)sql";

constexpr const char* kPairingsOfPhoneSql = R"sql(
SELECT server_key, server_name, server_mac, app_key, app_name, paired_ms FROM pairings
WHERE app_key = $1::text ORDER BY paired_ms, server_key
)sql";

constexpr const char* kMailboxLockSql =
    "SELECT pg_advisory_xact_lock(hashtextextended($2::text, $1::bigint))";

// Counted after the lock is held: in READ COMMITTED this statement's snapshot then shows every
// message that an earlier holder of the lock committed.
constexpr const char* kDeliverSql = R"sql(
INSERT INTO messages (side, mailbox_key, from_key, session, payload, sent_ms)
SELECT $1::smallint, $2::text, $3::text, $4::bytea, $5::bytea, $6::bigint
WHERE (SELECT count(*) < $7::bigint
         AND coalesce(sum(octet_length(session) + octet_length(payload)), 0) + $8::bigint
             <= $9::bigint
       FROM messages
       WHERE side = $1::smallint AND mailbox_key = $2::text AND sent_ms > $10::bigint)
RETURNING id
)sql";

constexpr const char* kTakeSql = R"sql(
DELETE FROM messages WHERE side = $1::smallint AND mailbox_key = $2::text
RETURNING id, from_key, session, payload, sent_ms, sent_ms > $3::bigint
)sql";

constexpr const char* kPendingSql =
    "SELECT DISTINCT side, mailbox_key FROM messages WHERE sent_ms > $1::bigint";

constexpr const char* kCleanUpSql = R"sql(
WITH m AS (
  DELETE FROM messages WHERE id IN (
    SELECT id FROM messages WHERE sent_ms <= $1::bigint ORDER BY sent_ms LIMIT $3::bigint)
  RETURNING 1
), r AS (
  DELETE FROM registrations WHERE lookup IN (
    SELECT lookup FROM registrations WHERE expires_ms <= $2::bigint LIMIT $3::bigint)
  RETURNING 1
), p AS (
  DELETE FROM pairing_changes WHERE id IN (
    SELECT id FROM pairing_changes WHERE made < clock_timestamp() - interval '10 minutes'
    LIMIT $3::bigint)
  RETURNING 1
)
SELECT (SELECT count(*) FROM m), (SELECT count(*) FROM r), (SELECT count(*) FROM p)
)sql";

constexpr const char* kHorizonSql = "SELECT pg_snapshot_xmin(pg_current_snapshot())::text";

// One row per change between the previous horizon and this snapshot's, plus the new horizon; a
// single row with a null kind when nothing changed.
constexpr const char* kChangesSql = R"sql(
WITH horizon AS (SELECT pg_snapshot_xmin(pg_current_snapshot()) AS h)
SELECT horizon.h::text, c.kind, c.side, c.k1, c.k2
FROM horizon LEFT JOIN LATERAL (
  SELECT 0 AS kind, txid, id, side, mailbox_key AS k1, '' AS k2 FROM messages
  WHERE txid >= $1::xid8 AND txid < horizon.h
  UNION ALL
  SELECT 1, txid, id, 0::smallint, server_key, app_key FROM pairing_changes
  WHERE txid >= $1::xid8 AND txid < horizon.h
) c ON true
ORDER BY c.txid, c.kind, c.id
)sql";

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/** libpq's messages end with a line feed (sometimes several lines); the log wants one line. */
std::string oneLine(const char* text) {
  std::string line = text != nullptr ? text : "";
  std::replace(line.begin(), line.end(), '\n', ' ');
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  return line.empty() ? "no message from libpq" : line;
}

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct Param {
  std::string value;
  bool binary = false;  // sent as bytes (bytea), not as text that must be valid in the encoding
};

Param text(std::string value) {
  return Param{std::move(value), false};
}
Param number(std::int64_t value) {
  return Param{std::to_string(value), false};
}
Param bytes(std::string value) {
  return Param{std::move(value), true};
}
Param side(Side s) {
  return number(static_cast<int>(s));
}

struct Query {
  const char* sql;
  std::vector<Param> params;
};

std::string cell(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column),
                     static_cast<std::size_t>(PQgetlength(result, row, column)));
}

std::int64_t integer(const PGresult* result, int row, int column) {
  const char* value = PQgetvalue(result, row, column);
  std::int64_t n = 0;
  std::from_chars(value, value + PQgetlength(result, row, column), n);
  return n;
}

std::string byteaCell(const PGresult* result, int row, int column) {
  std::size_t length = 0;
  unsigned char* raw = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column)), &length);
  if (raw == nullptr) return {};
  std::string value(reinterpret_cast<const char*>(raw), length);
  PQfreemem(raw);
  return value;
}

/** A pairing from the columns server_key, server_name, server_mac, app_key, app_name,
 *  paired_ms and, in the answer of a join only, app_mac. */
Pairing pairingRow(const PGresult* result, int row) {
  Pairing pairing;
  pairing.serverKey = cell(result, row, 0);
  pairing.serverName = cell(result, row, 1);
  pairing.serverMac = cell(result, row, 2);
  pairing.appKey = cell(result, row, 3);
  pairing.appName = cell(result, row, 4);
  pairing.pairedMs = integer(result, row, 5);
  if (PQnfields(result) > 6) pairing.appMac = cell(result, row, 6);
  return pairing;
}

/** One operation: statements run one after another on one connection, then `finish` reads
 *  their results. A failed statement ends it with `fail` (and a ROLLBACK when it left a
 *  transaction open). Both post the caller's completion. */
struct Job {
  std::vector<Query> statements;
  std::vector<ResultPtr> results;
  std::function<void(std::vector<ResultPtr>&)> finish;
  std::function<void(Error)> fail;
};

/** A job whose completion gets `interpret(results)`, or the failure; `Value` is Status or a
 *  Result, both made from an Error. */
template <typename Value, typename Interpret>
std::unique_ptr<Job> makeJob(asio::io_context& loop, std::vector<Query> statements,
                             std::function<void(Value)> done, Interpret interpret) {
  auto job = std::make_unique<Job>();
  job->statements = std::move(statements);
  auto completion = std::make_shared<std::function<void(Value)>>(std::move(done));
  job->finish = [&loop, completion,
                 interpret = std::move(interpret)](std::vector<ResultPtr>& results) {
    asio::post(loop, [completion, value = Value(interpret(results))]() mutable {
      if (*completion) (*completion)(std::move(value));
    });
  };
  job->fail = [&loop, completion](Error error) {
    asio::post(loop, [completion, error = std::move(error)]() {
      if (*completion) (*completion)(Value(error));
    });
  };
  return job;
}

struct Connection {
  explicit Connection(asio::io_context& loop) : timer(loop) {}

  enum class State : std::uint8_t { down, connecting, idle, busy };
  State state = State::down;
  PGconn* pg = nullptr;
  /** The connection's socket, owned by libpq: released, never closed, before PQfinish. */
  std::optional<asio::posix::stream_descriptor> socket;
  std::unique_ptr<Job> job;
  /** Results of the statement in progress, until libpq says it is complete. */
  std::vector<ResultPtr> pending;
  /** The statement in progress is the ROLLBACK after a failed operation. */
  bool rollingBack = false;
  bool reading = false;
  bool writing = false;
  /** The server announced that it ends this session (shutdown, terminate). */
  bool ending = false;
  /** Bumped when the connection is torn down: waits of the old session then do nothing. */
  std::uint64_t generation = 0;
  /** The one timer serves the connect deadline, the operation deadline and the retry delay;
   *  each use gets a number so that an older use's expiry is ignored. */
  asio::steady_timer timer;
  std::uint64_t timerUse = 0;
  std::chrono::milliseconds retryDelay = kFirstRetry;
};

/** Notices are not printed (libpq's default): "relation already exists, skipping" is expected,
 *  and a FATAL one tells that the server is ending the session. */
void onNotice(void* arg, const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr &&
      (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    static_cast<Connection*>(arg)->ending = true;
  }
}

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(asio::io_context& loop, std::string conninfo, std::size_t size)
      : loop_(loop), conninfo_(std::move(conninfo)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(size, 1); ++i)
      connections_.push_back(std::make_unique<Connection>(loop));
  }

  ~Pool() { shutDown(); }

  asio::io_context& loop() { return loop_; }

  /** Connects every connection and creates the tables, blocking: the factory's part. */
  Status open() {
    for (auto& c : connections_) {
      c->pg = connectParams(false);
      if (c->pg == nullptr || PQstatus(c->pg) != CONNECTION_OK) {
        const std::string message =
            c->pg != nullptr ? oneLine(PQerrorMessage(c->pg)) : "out of memory";
        return Error("can't connect to the database: " + message, kStoreFailure);
      }
      PQsetNoticeReceiver(c->pg, &onNotice, c.get());
      if (c.get() == connections_.front().get()) {
        ResultPtr result(PQexec(c->pg, kSchema));
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
          return Error("can't create the relay's tables: " + oneLine(PQerrorMessage(c->pg)),
                       kStoreFailure);
        }
      }
      if (PQsetnonblocking(c->pg, 1) != 0 || !wrap(*c)) {
        return Error("can't watch the database connection", kStoreFailure);
      }
      c->state = Connection::State::idle;
      watchRead(*c);
    }
    return Status::success();
  }

  void submit(std::unique_ptr<Job> job) {
    if (closed_) {
      job->fail(Error("the store is closed", kStoreFailure));
      return;
    }
    queue_.push_back(std::move(job));
    dispatch();
  }

  /** Further calls fail; what was asked still runs, then the connections close. */
  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& c : connections_) {
      if (c->state == Connection::State::idle && queue_.empty()) {
        tearDown(*c);
      } else if (c->state == Connection::State::down) {
        stopTimer(*c);
      }
    }
    if (!anyLive()) failQueue("the store is closed");
  }

  bool closed() const { return closed_; }

  /** The change feed: one read at a time, each starting where the previous one ended. */
  void changes(Completion<std::vector<Change>> done) {
    if (closed_) {
      asio::post(loop_, [done = std::move(done)] {
        if (done) done(Error("the store is closed", kStoreFailure));
      });
      return;
    }
    feedWaiting_.push_back(std::move(done));
    if (!feedRunning_) readFeed();
  }

 private:
  void shutDown() {
    closed_ = true;
    queue_.clear();
    for (auto& c : connections_) {
      c->job.reset();
      tearDown(*c);
    }
  }

  PGconn* connectParams(bool async) {
    // Ours come first: the caller's connection string, expanded in the place of dbname, overrides
    // them. The session timeouts free an advisory lock held by a process that stopped answering.
    const char* keywords[] = {
        "application_name", "client_encoding", "keepalives_idle", "keepalives_interval",
        "keepalives_count", "options",         "dbname",          nullptr};
    const char* values[] = {
        "lumarorelay",
        "UTF8",
        "30",
        "10",
        "3",
        "-c statement_timeout=15000 -c idle_in_transaction_session_timeout=30000",
        conninfo_.c_str(),
        nullptr};
    return async ? PQconnectStartParams(keywords, values, 1)
                 : PQconnectdbParams(keywords, values, 1);
  }

  bool wrap(Connection& c) {
    unwrap(c);
    const int fd = PQsocket(c.pg);
    if (fd < 0) return false;
    c.socket.emplace(loop_);
    boost::system::error_code error;
    c.socket->assign(fd, error);
    if (error) {
      c.socket.reset();
      return false;
    }
    return true;
  }

  void unwrap(Connection& c) {
    if (!c.socket) return;
    c.socket->release();
    c.socket.reset();
  }

  void stopTimer(Connection& c) {
    ++c.timerUse;
    c.timer.cancel();
  }

  template <typename Fn>
  void startTimer(Connection& c, std::chrono::steady_clock::duration delay, Fn fn) {
    stopTimer(c);
    c.timer.expires_after(delay);
    c.timer.async_wait([weak = weak_from_this(), conn = &c, use = c.timerUse,
                        fn = std::move(fn)](const boost::system::error_code& error) {
      auto self = weak.lock();
      if (!self || error || conn->timerUse != use) return;
      fn(*self, *conn);
    });
  }

  void tearDown(Connection& c) {
    ++c.generation;
    stopTimer(c);
    unwrap(c);
    if (c.pg != nullptr) PQfinish(c.pg);
    c.pg = nullptr;
    c.state = Connection::State::down;
    c.pending.clear();
    c.rollingBack = c.reading = c.writing = c.ending = false;
  }

  bool anyLive() const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const auto& c) { return c->state != Connection::State::down; });
  }

  void failQueue(const std::string& message) {
    auto jobs = std::move(queue_);
    queue_.clear();
    for (auto& job : jobs)
      job->fail(Error(message, kStoreFailure));
  }

  /** Whether an idle connection's session still stands: a dead one shows its end of file (or
   *  the server's goodbye) without waiting. */
  bool stillUp(Connection& c) {
    if (PQconsumeInput(c.pg) == 0) return false;
    PQisBusy(c.pg);  // parses what came, so that a goodbye notice is seen
    return PQstatus(c.pg) == CONNECTION_OK && !c.ending;
  }

  void dispatch() {
    for (auto& c : connections_) {
      if (queue_.empty()) break;
      if (c->state != Connection::State::idle) continue;
      if (!stillUp(*c)) {
        broken(*c, PQerrorMessage(c->pg));
        continue;
      }
      c->job = std::move(queue_.front());
      queue_.pop_front();
      c->state = Connection::State::busy;
      startTimer(*c, kOperationTimeout, [](Pool& self, Connection& conn) {
        self.broken(conn, "no answer from the database in time");
      });
      send(*c, c->job->statements.front());
    }
    serveOrFail();
  }

  /** When operations wait and no connection is up or on its way, one is made now rather than
   *  after its retry delay; if that fails, they fail. */
  void serveOrFail() {
    if (queue_.empty() || anyLive()) return;
    if (closed_) {
      failQueue("the store is closed");
      return;
    }
    connect(*connections_.front());
  }

  void send(Connection& c, const Query& query) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : query.params) {
      values.push_back(p.value.c_str());
      lengths.push_back(static_cast<int>(p.value.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
    if (PQsendQueryParams(c.pg, query.sql, static_cast<int>(values.size()), nullptr, values.data(),
                          lengths.data(), formats.data(), 0) == 0) {
      broken(c, PQerrorMessage(c.pg));
      return;
    }
    if (!flush(c)) return;
    watchRead(c);
  }

  /** Sends what libpq still holds; false when the connection broke. */
  bool flush(Connection& c) {
    const int left = PQflush(c.pg);
    if (left < 0) {
      broken(c, PQerrorMessage(c.pg));
      return false;
    }
    if (left > 0) waitWrite(c);
    return true;
  }

  void waitWrite(Connection& c) {
    if (c.writing || !c.socket) return;
    c.writing = true;
    c.socket->async_wait(asio::posix::stream_descriptor::wait_write,
                         [weak = weak_from_this(), conn = &c,
                          generation = c.generation](const boost::system::error_code& error) {
                           auto self = weak.lock();
                           if (!self || conn->generation != generation) return;
                           conn->writing = false;
                           if (error) {
                             self->broken(*conn, error.message().c_str());
                             return;
                           }
                           self->flush(*conn);
                         });
  }

  void watchRead(Connection& c) {
    if (c.reading || !c.socket) return;
    c.reading = true;
    c.socket->async_wait(asio::posix::stream_descriptor::wait_read,
                         [weak = weak_from_this(), conn = &c,
                          generation = c.generation](const boost::system::error_code& error) {
                           auto self = weak.lock();
                           if (!self || conn->generation != generation) return;
                           conn->reading = false;
                           if (error) {
                             self->broken(*conn, error.message().c_str());
                             return;
                           }
                           self->readable(*conn);
                         });
  }

  void readable(Connection& c) {
    if (PQconsumeInput(c.pg) == 0) {
      broken(c, PQerrorMessage(c.pg));
      return;
    }
    if (c.state != Connection::State::busy) {
      // An idle session only hears from the server when it goes away.
      if (!stillUp(c)) {
        broken(c, c.ending ? "the server ended the session" : PQerrorMessage(c.pg));
        return;
      }
      watchRead(c);
      return;
    }
    while (PQisBusy(c.pg) == 0) {
      PGresult* result = PQgetResult(c.pg);
      if (result == nullptr) {
        statementDone(c);
        return;
      }
      c.pending.emplace_back(result);
    }
    if (PQstatus(c.pg) != CONNECTION_OK) {
      broken(c, PQerrorMessage(c.pg));
      return;
    }
    watchRead(c);
  }

  void statementDone(Connection& c) {
    std::vector<ResultPtr> results = std::move(c.pending);
    c.pending.clear();
    PGresult* last = results.empty() ? nullptr : results.back().get();
    const ExecStatusType status = last != nullptr ? PQresultStatus(last) : PGRES_FATAL_ERROR;
    const bool ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
    if (!ok && PQstatus(c.pg) != CONNECTION_OK) {
      broken(c, last != nullptr ? PQresultErrorMessage(last) : PQerrorMessage(c.pg));
      return;
    }
    if (c.rollingBack) {
      c.rollingBack = false;
      if (!ok) {
        broken(c, PQresultErrorMessage(last));
        return;
      }
      jobEnded(c);
      return;
    }
    if (!ok) {
      auto job = std::move(c.job);
      job->fail(Error("the database refused an operation: " + oneLine(PQresultErrorMessage(last)),
                      kStoreFailure));
      jobEnded(c);
      return;
    }
    Job& job = *c.job;
    job.results.push_back(std::move(results.back()));
    if (job.results.size() < job.statements.size()) {
      send(c, job.statements[job.results.size()]);
      return;
    }
    auto done = std::move(c.job);
    done->finish(done->results);
    jobEnded(c);
  }

  /** After an operation: a transaction it left open is rolled back before the connection
   *  serves the next one. */
  void jobEnded(Connection& c) {
    c.job.reset();
    if (PQtransactionStatus(c.pg) != PQTRANS_IDLE) {
      c.rollingBack = true;
      static const Query rollback{"ROLLBACK", {}};
      send(c, rollback);
      return;
    }
    stopTimer(c);
    c.state = Connection::State::idle;
    watchRead(c);
    if (closed_ && queue_.empty()) {
      tearDown(c);
      return;
    }
    dispatch();
  }

  /** The session is lost: its operation fails, and it is made again in the background. */
  void broken(Connection& c, const char* message) {
    const std::string reason = oneLine(message);
    if (c.job) {
      auto job = std::move(c.job);
      job->fail(Error("the database connection failed: " + reason, kStoreFailure));
    }
    tearDown(c);
    if (!closed_) {
      c.retryDelay = kFirstRetry;
      retryLater(c);
    }
    serveOrFail();
  }

  void retryLater(Connection& c) {
    const auto delay = c.retryDelay;
    c.retryDelay = std::min(c.retryDelay * 2, kLongestRetry);
    startTimer(c, delay, [](Pool& self, Connection& conn) {
      if (conn.state == Connection::State::down && !self.closed_) self.connect(conn);
    });
  }

  void connect(Connection& c) {
    tearDown(c);
    c.pg = connectParams(true);
    if (c.pg == nullptr || PQstatus(c.pg) == CONNECTION_BAD) {
      connectFailed(c, c.pg != nullptr ? oneLine(PQerrorMessage(c.pg)) : "out of memory");
      return;
    }
    PQsetNoticeReceiver(c.pg, &onNotice, &c);
    c.state = Connection::State::connecting;
    startTimer(c, kConnectTimeout, [](Pool& self, Connection& conn) {
      self.connectFailed(conn, "the database did not answer in time");
    });
    // libpq's rule: before the first PQconnectPoll, act as if it asked to wait for writing.
    connectStep(c, PGRES_POLLING_WRITING);
  }

  void connectStep(Connection& c, PostgresPollingStatusType status) {
    if (status == PGRES_POLLING_OK) {
      connected(c);
      return;
    }
    if (status == PGRES_POLLING_FAILED) {
      connectFailed(c, oneLine(PQerrorMessage(c.pg)));
      return;
    }
    // libpq may have moved to another socket (another address of the host): wrap it afresh.
    if (!wrap(c)) {
      connectFailed(c, "can't watch the database connection");
      return;
    }
    c.socket->async_wait(status == PGRES_POLLING_READING
                             ? asio::posix::stream_descriptor::wait_read
                             : asio::posix::stream_descriptor::wait_write,
                         [weak = weak_from_this(), conn = &c,
                          generation = c.generation](const boost::system::error_code& error) {
                           auto self = weak.lock();
                           if (!self || conn->generation != generation ||
                               conn->state != Connection::State::connecting ||
                               error == asio::error::operation_aborted) {
                             return;
                           }
                           self->connectStep(*conn, PQconnectPoll(conn->pg));
                         });
  }

  void connected(Connection& c) {
    stopTimer(c);
    if (PQsetnonblocking(c.pg, 1) != 0 || !wrap(c)) {
      connectFailed(c, "can't watch the database connection");
      return;
    }
    c.state = Connection::State::idle;
    c.retryDelay = kFirstRetry;
    watchRead(c);
    if (closed_ && queue_.empty()) {
      tearDown(c);
      return;
    }
    dispatch();
  }

  void connectFailed(Connection& c, const std::string& message) {
    tearDown(c);
    if (!anyLive()) failQueue("can't reach the database: " + message);
    if (!closed_) retryLater(c);
  }

  void readFeed() {
    if (feedWaiting_.empty()) {
      feedRunning_ = false;
      return;
    }
    feedRunning_ = true;
    auto done = std::move(feedWaiting_.front());
    feedWaiting_.pop_front();
    std::vector<Query> statements;
    if (horizon_)
      statements.push_back(Query{kChangesSql, {text(*horizon_)}});
    else
      statements.push_back(Query{kHorizonSql, {}});
    // The completion runs first, then the next waiting read starts from the new horizon.
    auto finished = [weak = weak_from_this(),
                     done = std::move(done)](Result<std::vector<Change>> result) {
      if (done) done(std::move(result));
      if (auto self = weak.lock()) self->readFeed();
    };
    submit(makeJob<Result<std::vector<Change>>>(
        loop_, std::move(statements), std::move(finished),
        [weak = weak_from_this()](std::vector<ResultPtr>& results) {
          std::vector<Change> changes;
          const PGresult* r = results.front().get();
          auto self = weak.lock();
          if (!self || PQntuples(r) == 0) return changes;
          self->horizon_ = cell(r, 0, 0);
          if (PQnfields(r) < 5) return changes;  // the first read only sets the horizon
          for (int row = 0; row < PQntuples(r); ++row) {
            if (PQgetisnull(r, row, 1) != 0) continue;
            Change change;
            if (integer(r, row, 1) == 0) {
              change.kind = Change::Kind::mail;
              change.mailbox =
                  Mailbox{integer(r, row, 2) == 1 ? Side::phone : Side::server, cell(r, row, 3)};
            } else {
              change.kind = Change::Kind::pairing;
              change.serverKey = cell(r, row, 3);
              change.appKey = cell(r, row, 4);
            }
            changes.push_back(std::move(change));
          }
          return changes;
        }));
  }

  asio::io_context& loop_;
  std::string conninfo_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::deque<std::unique_ptr<Job>> queue_;
  bool closed_ = false;
  std::optional<std::string> horizon_;
  std::deque<Completion<std::vector<Change>>> feedWaiting_;
  bool feedRunning_ = false;
};

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  ~PostgresStore() override = default;

  void registerCode(Registration registration, StatusCompletion done) override {
    std::vector<Query> statements{
        Query{kRegisterSql,
              {text(registration.lookup), text(registration.appKey), text(registration.appName),
               text(registration.appMac), number(registration.expiresMs), number(nowMs())}}};
    run<Status>(std::move(statements), std::move(done), [](std::vector<ResultPtr>& results) {
      return PQntuples(results[0].get()) == 1
                 ? Status::success()
                 : Status(Error("the code is held by another app", "code_taken"));
    });
  }

  void join(std::string lookup, std::string serverKey, std::string serverName,
            std::string serverMac, std::int64_t now, Completion<Pairing> done) override {
    std::vector<Query> statements{
        Query{kJoinSql,
              {text(lookup), text(std::move(serverKey)), text(std::move(serverName)),
               text(std::move(serverMac)), number(now)}},
        Query{kExpiredCodeSql, {text(lookup), number(now)}}};
    run<Result<Pairing>>(std::move(statements), std::move(done),
                         [](std::vector<ResultPtr>& results) -> Result<Pairing> {
                           if (PQntuples(results[0].get()) == 1)
                             return pairingRow(results[0].get(), 0);
                           if (PQntuples(results[1].get()) > 0)
                             return Error("the code has expired", "expired_code");
                           return Error("no such code", "unknown_code");
                         });
  }

  void unpair(std::string serverKey, std::string appKey, Completion<bool> done) override {
    std::vector<Query> statements{
        Query{kUnpairSql, {text(std::move(serverKey)), text(std::move(appKey))}}};
    run<Result<bool>>(std::move(statements), std::move(done),
                      [](std::vector<ResultPtr>& results) -> Result<bool> {
                        return integer(results[0].get(), 0, 0) > 0;
                      });
  }

  void pairingsOf(Side s, std::string key, Completion<std::vector<Pairing>> done) override {
    std::vector<Query> statements{Query{
        s == Side::server ? kPairingsOfServerSql : kPairingsOfPhoneSql, {text(std::move(key))}}};
    run<Result<std::vector<Pairing>>>(
        std::move(statements), std::move(done),
        [](std::vector<ResultPtr>& results) -> Result<std::vector<Pairing>> {
          std::vector<Pairing> pairings;
          const PGresult* r = results[0].get();
          for (int row = 0; row < PQntuples(r); ++row)
            pairings.push_back(pairingRow(r, row));
          return pairings;
        });
  }

  void deliver(Mailbox to, Message message, MailboxLimits limits, StatusCompletion done) override {
    const std::int64_t size =
        static_cast<std::int64_t>(message.session.size() + message.payload.size());
    std::vector<Query> statements{
        Query{"BEGIN", {}}, Query{kMailboxLockSql, {side(to.side), text(to.key)}},
        Query{kDeliverSql,
              {side(to.side), text(to.key), text(std::move(message.from)),
               bytes(std::move(message.session)), bytes(std::move(message.payload)),
               number(message.sentMs), number(static_cast<std::int64_t>(limits.messages)),
               number(size), number(static_cast<std::int64_t>(limits.bytes)),
               number(message.sentMs - limits.ttlMs)}},
        Query{"COMMIT", {}}};
    run<Status>(std::move(statements), std::move(done), [](std::vector<ResultPtr>& results) {
      return PQntuples(results[2].get()) == 1
                 ? Status::success()
                 : Status(Error("the mailbox is full", "mailbox_full"));
    });
  }

  void take(Mailbox from, std::int64_t now, std::int64_t ttlMs,
            Completion<std::vector<Message>> done) override {
    std::vector<Query> statements{
        Query{kTakeSql, {side(from.side), text(std::move(from.key)), number(now - ttlMs)}}};
    run<Result<std::vector<Message>>>(
        std::move(statements), std::move(done),
        [](std::vector<ResultPtr>& results) -> Result<std::vector<Message>> {
          const PGresult* r = results[0].get();
          std::vector<std::pair<std::int64_t, Message>> rows;
          for (int row = 0; row < PQntuples(r); ++row) {
            if (cell(r, row, 5) != "t") continue;  // expired: deleted, never handed out
            rows.emplace_back(integer(r, row, 0),
                              Message{cell(r, row, 1), byteaCell(r, row, 2), byteaCell(r, row, 3),
                                      integer(r, row, 4)});
          }
          std::sort(rows.begin(), rows.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
          std::vector<Message> messages;
          for (auto& row : rows)
            messages.push_back(std::move(row.second));
          return messages;
        });
  }

  void pendingMailboxes(std::int64_t now, std::int64_t ttlMs,
                        Completion<std::vector<Mailbox>> done) override {
    std::vector<Query> statements{Query{kPendingSql, {number(now - ttlMs)}}};
    run<Result<std::vector<Mailbox>>>(
        std::move(statements), std::move(done),
        [](std::vector<ResultPtr>& results) -> Result<std::vector<Mailbox>> {
          const PGresult* r = results[0].get();
          std::vector<Mailbox> mailboxes;
          for (int row = 0; row < PQntuples(r); ++row) {
            mailboxes.push_back(
                Mailbox{integer(r, row, 0) == 1 ? Side::phone : Side::server, cell(r, row, 1)});
          }
          return mailboxes;
        });
  }

  void cleanUp(std::int64_t now, std::int64_t ttlMs, std::size_t batch,
               Completion<CleanupCounts> done) override {
    std::vector<Query> statements{Query{kCleanUpSql,
                                        {number(now - ttlMs), number(now - kExpiredCodeKeptMs),
                                         number(static_cast<std::int64_t>(batch))}}};
    run<Result<CleanupCounts>>(std::move(statements), std::move(done),
                               [](std::vector<ResultPtr>& results) -> Result<CleanupCounts> {
                                 const PGresult* r = results[0].get();
                                 return CleanupCounts{integer(r, 0, 0), integer(r, 0, 1)};
                               });
  }

  bool shared() const override { return true; }

  void changes(Completion<std::vector<Change>> done) override { pool_->changes(std::move(done)); }

  void close() override { pool_->close(); }

 private:
  template <typename Value, typename Done, typename Interpret>
  void run(std::vector<Query> statements, Done done, Interpret interpret) {
    pool_->submit(makeJob<Value>(pool_->loop(), std::move(statements), std::move(done),
                                 std::move(interpret)));
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace

Result<std::unique_ptr<Store>> openPostgresStore(boost::asio::io_context& loop,
                                                 const std::string& conninfo,
                                                 std::size_t connections) {
  auto pool = std::make_shared<Pool>(loop, conninfo, connections);
  if (Status opened = pool->open(); !opened) return opened.error();
  return std::unique_ptr<Store>(std::make_unique<PostgresStore>(std::move(pool)));
}

}  // namespace lumaro::relayd
