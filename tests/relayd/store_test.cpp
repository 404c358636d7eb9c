// The relay's stores, each case run against every store: PostgreSQL on a throwaway cluster and
// SQLite in a temporary file. The cases of SharedStoreTest need several processes on one store;
// they run on the shared stores only, with two or three store instances on one database standing
// in for the processes.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "relayd/postgres_store.hpp"
#include "relayd/sqlite_store.hpp"
#include "relayd/store.hpp"
#include "tests/support/postgres_cluster.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro::relayd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wall-clock milliseconds, the unit of every expiry, sent and paired time given to the stores.
// Waiting is measured with the steady Clock instead, so a step of the system clock can't shorten
// or stretch a time limit.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/** `prefix` followed by `n` (GCC 12 warns falsely of overlapping copies for "text" +
 *  std::to_string(n)). */
std::string numbered(const std::string& prefix, std::int64_t n) {
  std::string text = prefix;
  text += std::to_string(n);
  return text;
}

/** A public key's text: 44 characters, told apart by `tag`. */
std::string key(const std::string& tag) {
  // Padding first makes the text long enough whatever the tag, and the cut then leaves room for
  // the closing "=": key("s") is "s", 42 times "k" and "=". Tags that differ only in trailing k's,
  // such as "s" and "sk", give the same key, so cases must not use such pairs.
  std::string text = tag + std::string(43, 'k');
  text.resize(43);
  return text + "=";
}

/** A lookup value: 64 lowercase hex digits. */
std::string lookup(int n) {
  // 16 digits and the terminating NUL. With the 48 a's in front that makes the 64: lookup(1) ends
  // in 0000000000000001.
  char text[17];
  std::snprintf(text, sizeof text, "%016x", n);
  return std::string(48, 'a') + text;
}

// Everything but the expiry follows from the code number and the app's tag, so a case can work out
// what a join must return. Two registrations with one code and different apps share the lookup and
// differ in key, name and mac.
Registration registration(int code, const std::string& app, std::int64_t expiresMs) {
  return Registration{lookup(code), key(app), "phone " + app, "mac-of-" + app, expiresMs};
}

// The session repeats the payload after an 8-byte prefix, so both grow together; the cases on byte
// limits count on this.
Message message(const std::string& payload, std::int64_t sentMs, const std::string& from = "s") {
  return Message{key(from), "session-" + payload, payload, sentMs};
}

// One text for success and failure, put after the assertions so that a failed one shows the
// store's message and kind.
std::string text(const Status& status) {
  return status.ok() ? "ok" : status.error().message + " [" + status.error().kind + "]";
}

template <typename T>
std::string text(const Result<T>& result) {
  return text(result.status());
}

// Where a store keeps its data. Each case gets a fresh one and may open several stores on it
// (one after the other, or at once as several processes would).
class Place {
 public:
  virtual ~Place() = default;
  virtual Result<std::unique_ptr<Store>> open(boost::asio::io_context& loop) = 0;
  // Null unless the place has a database server that a case can stop and start again.
  virtual testing::PostgresCluster* cluster() { return nullptr; }
  std::string error;  // why the place could not be made
};

/** One cluster for the whole program (made at first use, removed at exit); a database per case. */
testing::PostgresCluster& sharedCluster() {
  static testing::PostgresCluster cluster;
  return cluster;
}

class PostgresPlace : public Place {
 public:
  // A constructor can't return a Status, so a failure is left in `error`, which SetUp checks
  // before it opens any store. database_ is then empty, and conninfo() must not be used.
  PostgresPlace() {
    if (!sharedCluster().error().empty()) {
      error = "no PostgreSQL cluster for the test: " + sharedCluster().error();
      return;
    }
    Result<std::string> database = sharedCluster().createDatabase();
    if (!database) {
      error = "can't create a database: " + database.error().message;
      return;
    }
    database_ = database.value();
  }
  Result<std::unique_ptr<Store>> open(boost::asio::io_context& loop) override {
    return openPostgresStore(loop, conninfo(), 4);
  }
  testing::PostgresCluster* cluster() override { return &sharedCluster(); }
  // Public because one case opens a libpq session of its own on the database the stores use.
  std::string conninfo() const { return sharedCluster().conninfo(database_); }

 private:
  std::string database_;
};

class SqlitePlace : public Place {
 public:
  Result<std::unique_ptr<Store>> open(boost::asio::io_context& loop) override {
    // The file name is fixed within the place's own directory, so a second open reaches the data
    // the first one wrote, while another case's place has another directory.
    return openSqliteStore(loop, (dir_ / "relay.sqlite").string());
  }

 private:
  testing::TempDir dir_;
};

// The parameter holds a factory, not a place, since one parameter serves many cases and each needs
// fresh data.
struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<Place>()> make;
};

// Names the store in the messages of a failed case, rather than the parameter's bytes.
void PrintTo(const StoreKind& kind, std::ostream* out) {
  *out << kind.name;
}

// The lambda puts off the work: the cluster starts when the first PostgreSQL case is set up, not
// while the program's statics are initialised. The names also end up in the test names, where
// GoogleTest accepts just letters, digits and underscores.
const StoreKind kPostgres{"PostgreSQL", [] { return std::make_unique<PostgresPlace>(); }};
const StoreKind kSqlite{"SQLite", [] { return std::make_unique<SqlitePlace>(); }};

// Wraps the stores' callback interface in calls that wait. Every store of a case shares loop_,
// which runs only while a helper such as await or runFor runs it, so between helper calls no
// completion is handled.
class StoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    place_ = GetParam().make();
    // A failed assertion leaves SetUp at once; GoogleTest then skips the case's body but still
    // calls TearDown, which must therefore cope with a null store_.
    ASSERT_TRUE(place_->error.empty()) << place_->error;
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }

  // Closes every store before any is destroyed, then runs the loop a little so that handlers still
  // queued run while the stores exist. A case may have closed store_ itself, so close() has to
  // bear a second call.
  void TearDown() override {
    if (store_ != nullptr) store_->close();
    for (auto& store : opened_) {
      if (store != nullptr) store->close();
    }
    runFor(50ms);
  }

  /** Another store on the same data: a reopening, or another process. */
  Store* openAnother() {
    // opened_ owns the store. The pointer handed out stays good when the vector grows, because
    // only the unique_ptr moves. It is null when the open failed, so callers check it.
    opened_.push_back(open());
    return opened_.back().get();
  }

  std::unique_ptr<Store> open() {
    Result<std::unique_ptr<Store>> opened = place_->open(loop_);
    // EXPECT rather than ASSERT, which needs a function returning void. A failure is recorded here
    // and the null return lets the caller stop.
    EXPECT_TRUE(opened.ok()) << text(opened);
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  /** Runs the loop until `done` holds or `limit` passes; whether it held. */
  bool runUntil(const std::function<bool()>& done, Clock::duration limit = 15s) {
    const auto end = Clock::now() + limit;
    // The condition is tested before the clock, so something that came true during the last turn
    // still counts, even at the deadline.
    while (!done()) {
      if (Clock::now() >= end) return false;
      // An io_context that runs out of work stops, and then runs nothing until it is restarted,
      // even if new work has been posted since.
      if (loop_.stopped()) loop_.restart();
      // At most 20 ms pass before the condition and the deadline are looked at again. With no work
      // at all the call returns 0 immediately, and the short sleep keeps this from becoming a busy
      // loop.
      if (loop_.run_one_for(20ms) == 0) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // The condition never holds, so the whole time is used. Unlike a plain sleep, this keeps
  // completions and the stores' own handlers running.
  void runFor(Clock::duration time) {
    runUntil([] { return false; }, time);
  }

  /** Starts an operation, checks that its completion does not run inside the call, and runs
   *  the loop until it completes. */
  template <typename Value>
  Value await(const std::function<void(std::function<void(Value)>)>& start) {
    // These live on the heap and the callback holds copies of the pointers: if the wait below
    // gives up, a completion that comes later still writes to valid memory and not to a stack
    // frame that is gone.
    auto result = std::make_shared<std::optional<Value>>();
    auto inCall = std::make_shared<bool>(true);
    auto calledInside = std::make_shared<bool>(false);
    // The loop is run on this thread alone, so a completion seen on another thread didn't come
    // through it.
    const auto thread = std::this_thread::get_id();
    start([=](Value value) {
      if (*inCall) *calledInside = true;
      EXPECT_EQ(std::this_thread::get_id(), thread) << "a completion ran off the event loop";
      result->emplace(std::move(value));
    });
    *inCall = false;
    EXPECT_FALSE(*calledInside) << "the completion ran inside the call";
    if (!runUntil([&] { return result->has_value(); })) {
      ADD_FAILURE() << "no completion within the time limit";
      // Value is a Status or a Result, and both can be made from an Error. The caller gets an
      // ordinary failure of kind "test", so its own checks fail too instead of reading an empty
      // optional.
      return Value(Error("no completion within the time limit", "test"));
    }
    return std::move(**result);
  }

  // This wrapper and those after it name the type given to await, since it can't be deduced from a
  // lambda. Each blocks until its operation has completed; cases that need operations to overlap
  // call the store directly.
  Status registerCode(Store& store, Registration r) {
    return await<Status>([&](auto done) { store.registerCode(r, done); });
  }
  // `now` is an argument, so a case decides which codes have expired without waiting. The server's
  // key, name and mac follow from its tag, as an app's do in registration().
  Result<Pairing> join(Store& store, int code, const std::string& server, std::int64_t now,
                       const std::string& name = "") {
    return await<Result<Pairing>>([&](auto done) {
      store.join(lookup(code), key(server), name.empty() ? "server " + server : name,
                 "mac-of-" + server, now, done);
    });
  }
  Result<bool> unpair(Store& store, const std::string& server, const std::string& app) {
    return await<Result<bool>>([&](auto done) { store.unpair(key(server), key(app), done); });
  }
  Result<std::vector<Pairing>> pairingsOf(Store& store, Side side, const std::string& who) {
    return await<Result<std::vector<Pairing>>>(
        [&](auto done) { store.pairingsOf(side, key(who), done); });
  }
  Status deliver(Store& store, const Mailbox& to, Message m, MailboxLimits limits = {}) {
    return await<Status>([&](auto done) { store.deliver(to, m, limits, done); });
  }
  // Expiry is judged against the `now` and ttlMs passed in, so a case ages messages by choosing
  // their sent times. The default ttlMs is that of a default MailboxLimits, the same that deliver
  // uses.
  Result<std::vector<Message>> take(Store& store, const Mailbox& from, std::int64_t now,
                                    std::int64_t ttlMs = MailboxLimits{}.ttlMs) {
    return await<Result<std::vector<Message>>>(
        [&](auto done) { store.take(from, now, ttlMs, done); });
  }
  Result<std::vector<Mailbox>> pending(Store& store, std::int64_t now,
                                       std::int64_t ttlMs = MailboxLimits{}.ttlMs) {
    return await<Result<std::vector<Mailbox>>>(
        [&](auto done) { store.pendingMailboxes(now, ttlMs, done); });
  }
  Result<CleanupCounts> cleanUp(Store& store, std::int64_t now, std::size_t batch,
                                std::int64_t ttlMs = MailboxLimits{}.ttlMs) {
    return await<Result<CleanupCounts>>([&](auto done) { store.cleanUp(now, ttlMs, batch, done); });
  }
  Result<std::vector<Change>> changes(Store& store) {
    return await<Result<std::vector<Change>>>([&](auto done) { store.changes(done); });
  }

  /** The payloads of what `take` handed out. */
  std::vector<std::string> takePayloads(Store& store, const Mailbox& from, std::int64_t now) {
    Result<std::vector<Message>> taken = take(store, from, now);
    // A failed take is recorded and yields an empty list. A caller that expects no messages
    // therefore still fails, through this line.
    EXPECT_TRUE(taken.ok()) << text(taken);
    std::vector<std::string> payloads;
    if (taken.ok()) {
      for (const Message& m : taken.value())
        payloads.push_back(m.payload);
    }
    return payloads;
  }

  // Members are destroyed in reverse order, and this order matters: the stores go first, then the
  // place with its data, and last the loop that the stores were opened on.
  boost::asio::io_context loop_;
  std::unique_ptr<Place> place_;
  std::unique_ptr<Store> store_;
  std::vector<std::unique_ptr<Store>> opened_;
};

// --- codes and pairings ---------------------------------------------------------------------

struct JoinCase {
  const char* name;
  bool registered;
  std::int64_t expiresInMs;  // from now, when registered
  int earlierJoins;          // successful joins of the same code before the one checked
  const char* refusal;       // the kind of the refusal, or nullptr for a pairing
};

TEST_P(StoreTest, JoinSpendsAValidCodeAndRefusesOthers) {
  const JoinCase cases[] = {
      {"valid code", true, 60'000, 0, nullptr},
      {"code spent by an earlier join", true, 60'000, 1, "unknown_code"},
      {"code never registered", false, 0, 0, "unknown_code"},
      {"code expired a second ago", true, -1'000, 0, "expired_code"},
  };
  // Each case has its own code and app, so the pairings queried by app at the end can come from
  // that case alone.
  int code = 0;
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++code;
    // Read once and used for registering, for joining and for the expected pairedMs. The expired
    // case is thus exactly 1000 ms past its expiry, however long the calls take.
    const std::int64_t now = nowMs();
    const std::string app = numbered("app", code);
    if (c.registered) {
      ASSERT_TRUE(registerCode(*store_, registration(code, app, now + c.expiresInMs)).ok());
    }
    // The earlier join is made by another server, "early", so the check of the pairings below can
    // tell the join that spent the code from the one that was refused.
    for (int i = 0; i < c.earlierJoins; ++i)
      ASSERT_TRUE(join(*store_, code, "early", now).ok());
    Result<Pairing> joined = join(*store_, code, "server", now);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(joined.ok()) << text(joined);
      const Pairing& p = joined.value();
      EXPECT_EQ(p.serverKey, key("server"));
      EXPECT_EQ(p.serverName, "server server");
      EXPECT_EQ(p.serverMac, "mac-of-server");
      EXPECT_EQ(p.appKey, key(app));
      EXPECT_EQ(p.appName, "phone " + app);
      EXPECT_EQ(p.appMac, "mac-of-" + app);
      EXPECT_EQ(p.pairedMs, now);
    } else {
      ASSERT_FALSE(joined.ok());
      EXPECT_EQ(joined.error().kind, c.refusal) << joined.error().message;
    }
    // A refused join pairs nobody; a successful one exactly this server with this app.
    Result<std::vector<Pairing>> ofApp = pairingsOf(*store_, Side::phone, app);
    ASSERT_TRUE(ofApp.ok()) << text(ofApp);
    // For the spent code this must be just {early}, for the unknown and the expired code empty,
    // and for the valid one just {server}. Sets are compared because order is the subject of
    // another case.
    std::set<std::string> servers;
    for (const Pairing& p : ofApp.value())
      servers.insert(p.serverKey);
    std::set<std::string> expected;
    if (c.earlierJoins > 0) expected.insert(key("early"));
    if (c.refusal == nullptr) expected.insert(key("server"));
    EXPECT_EQ(servers, expected);
  }
}

// Two registrations of one lookup followed by a join; which app the join pairs with shows which
// registration the store kept.
struct RegisterCase {
  const char* name;
  const char* secondApp;
  std::int64_t firstExpiresInMs;
  const char* refusal;    // of the second registration
  const char* joinedApp;  // whose code a join then spends
};

TEST_P(StoreTest, RegisteringATakenLookup) {
  const RegisterCase cases[] = {
      {"same app again replaces its registration", "first", 60'000, nullptr, "first"},
      {"another app while the first is valid", "second", 60'000, "code_taken", "first"},
      {"another app after the first expired", "second", -1'000, nullptr, "second"},
  };
  int code = 100;
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new lookup for each case, so the first registration finds it free whatever the case before
    // left behind.
    ++code;
    const std::int64_t now = nowMs();
    ASSERT_TRUE(registerCode(*store_, registration(code, "first", now + c.firstExpiresInMs)).ok());
    Registration second = registration(code, c.secondApp, now + 120'000);
    // When the same app registers twice, both registrations have the same key. Only this name
    // tells whether the second replaced the first, in the last check of the loop.
    second.appName = "renamed";
    // The refusal depends on whether the first registration is still valid: with 60 s left another
    // app gets "code_taken", while one that ran out a second ago gives way.
    const Status registered = registerCode(*store_, second);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(registered.ok()) << text(registered);
    } else {
      ASSERT_FALSE(registered.ok());
      EXPECT_EQ(registered.error().kind, c.refusal);
    }
    // The join happens at the same `now`. After a refusal it must still find the first
    // registration untouched, key and name included.
    Result<Pairing> joined = join(*store_, code, "server", now);
    ASSERT_TRUE(joined.ok()) << text(joined);
    EXPECT_EQ(joined.value().appKey, key(c.joinedApp));
    EXPECT_EQ(joined.value().appName, c.refusal == nullptr ? "renamed" : "phone first");
  }
}

TEST_P(StoreTest, PairingsOfBothSidesOldestFirstAndUnpair) {
  const std::int64_t now = nowMs();
  // Server s pairs with phones a and b; phone a also with server t. Times set the order, not
  // the order of the joins.
  const struct {
    int code;
    const char* app;
    const char* server;
    std::int64_t at;
  } joins[] = {{1, "b", "s", now + 20}, {2, "a", "t", now + 30}, {3, "a", "s", now + 10}};
  // The order of joining contradicts the times on both sides: b joins s before a does but 10 ms
  // later by the clock, and a joins t before s but 20 ms later. A store that sorted by insertion
  // would fail both checks.
  for (const auto& j : joins) {
    ASSERT_TRUE(registerCode(*store_, registration(j.code, j.app, now + 60'000)).ok());
    ASSERT_TRUE(join(*store_, j.code, j.server, j.at).ok());
  }
  // `servers` picks the key of the other party: app keys when a server is asked about, server keys
  // when a phone is.
  auto keysOf = [&](Side side, const std::string& who, bool servers) {
    std::vector<std::string> keys;
    Result<std::vector<Pairing>> found = pairingsOf(*store_, side, who);
    EXPECT_TRUE(found.ok()) << text(found);
    if (found.ok()) {
      for (const Pairing& p : found.value())
        keys.push_back(servers ? p.serverKey : p.appKey);
    }
    return keys;
  };
  EXPECT_EQ(keysOf(Side::server, "s", false), (std::vector<std::string>{key("a"), key("b")}));
  EXPECT_EQ(keysOf(Side::phone, "a", true), (std::vector<std::string>{key("s"), key("t")}));
  EXPECT_EQ(keysOf(Side::server, "nobody", false), std::vector<std::string>{});

  Result<std::vector<Pairing>> ofT = pairingsOf(*store_, Side::server, "t");
  // Both conditions are fatal here because the lines below index element 0.
  ASSERT_TRUE(ofT.ok() && ofT.value().size() == 1u);
  EXPECT_EQ(ofT.value()[0].serverName, "server t");
  EXPECT_EQ(ofT.value()[0].serverMac, "mac-of-t");
  EXPECT_EQ(ofT.value()[0].appName, "phone a");
  EXPECT_EQ(ofT.value()[0].pairedMs, now + 30);

  // Unpairing answers whether a pairing was ended. Finding none is a success with the value false,
  // not an error, so a repeated request does no harm.
  Result<bool> first = unpair(*store_, "s", "a");
  ASSERT_TRUE(first.ok()) << text(first);
  EXPECT_TRUE(first.value());
  Result<bool> again = unpair(*store_, "s", "a");
  ASSERT_TRUE(again.ok()) << text(again);
  EXPECT_FALSE(again.value());
  // Only the pair of s and a is gone; the pairing of s with b and that of a with t must both
  // remain.
  EXPECT_EQ(keysOf(Side::server, "s", false), std::vector<std::string>{key("b")});
  EXPECT_EQ(keysOf(Side::phone, "a", true), std::vector<std::string>{key("t")});
}

TEST_P(StoreTest, JoiningAgainReplacesThePairing) {
  const std::int64_t now = nowMs();
  ASSERT_TRUE(registerCode(*store_, registration(1, "a", now + 60'000)).ok());
  ASSERT_TRUE(join(*store_, 1, "s", now, "old name").ok());
  // A second code is needed, since the first join spent the first one. The pairing is known by its
  // two keys, so the new join must update name and time and not add a second row.
  ASSERT_TRUE(registerCode(*store_, registration(2, "a", now + 60'000)).ok());
  ASSERT_TRUE(join(*store_, 2, "s", now + 5, "new name").ok());
  Result<std::vector<Pairing>> found = pairingsOf(*store_, Side::server, "s");
  ASSERT_TRUE(found.ok()) << text(found);
  ASSERT_EQ(found.value().size(), 1u);
  EXPECT_EQ(found.value()[0].serverName, "new name");
  EXPECT_EQ(found.value()[0].pairedMs, now + 5);
}

// --- mailboxes ----------------------------------------------------------------------------

TEST_P(StoreTest, TakeHandsOutEveryMessageOnceInOrder) {
  const std::int64_t now = nowMs();
  const Mailbox box{Side::phone, key("p")};
  // A mailbox is side and key together. Mail put here must neither show up in the take from `box`
  // nor be removed by it.
  const Mailbox sameKeyOtherSide{Side::server, key("p")};
  std::vector<Message> sent;
  for (int i = 0; i < 20; ++i) {
    // Payloads are bytes, not text: NUL, high bytes and invalid UTF-8 must come back unchanged.
    std::string payload = numbered("m", i) + std::string("\0\xff\xfe", 3) +
                          std::string(static_cast<std::size_t>(i) * 50, 'x');
    // The session too holds a NUL, and the explicit length 8 keeps the text after it, which a
    // plain literal would lose. Senders alternate, so the order has to hold across senders.
    // Payloads grow by 50 bytes each, from none to 950 bytes of padding.
    Message m{key(i % 2 == 0 ? "s1" : "s2"), std::string("sess\0ion", 8) + std::to_string(i),
              payload, now - 1'000 + i};
    ASSERT_TRUE(deliver(*store_, box, m).ok());
    sent.push_back(m);
  }
  ASSERT_TRUE(deliver(*store_, sameKeyOtherSide, message("elsewhere", now)).ok());

  Result<std::vector<Message>> taken = take(*store_, box, now);
  ASSERT_TRUE(taken.ok()) << text(taken);
  ASSERT_EQ(taken.value().size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(taken.value()[i].from, sent[i].from);
    EXPECT_EQ(taken.value()[i].session, sent[i].session);
    EXPECT_EQ(taken.value()[i].payload, sent[i].payload);
    EXPECT_EQ(taken.value()[i].sentMs, sent[i].sentMs);
  }
  // Taking removes: a second take of the same mailbox finds nothing.
  EXPECT_EQ(takePayloads(*store_, box, now), std::vector<std::string>{});
  EXPECT_EQ(takePayloads(*store_, sameKeyOtherSide, now), std::vector<std::string>{"elsewhere"});
}

// A row gives the limits, then for each delivery its payload size and whether it must be accepted;
// `sizes` and `accepted` have the same length. The limits are, in order, messages, bytes and time
// to live in ms.
struct CapCase {
  const char* name;
  MailboxLimits limits;
  std::vector<std::size_t> sizes;  // payload bytes of each delivery, in order
  std::vector<bool> accepted;
  std::int64_t ageMs = 0;  // how old the deliveries are, but for the last one
};

TEST_P(StoreTest, MailboxLimitsRefuseWhatWouldPassThem) {
  // session "session-" + payload: the session of a payload of n bytes has n + 8 bytes.
  const CapCase cases[] = {
      {"count", {3, 1 << 20, 60'000}, {1, 1, 1, 1}, {true, true, true, false}},
      {"bytes up to the limit exactly", {64, 100, 60'000}, {21, 21, 0}, {true, true, false}},
      {"one message larger than the limit", {64, 100, 60'000}, {100}, {false}},
      {"expired messages don't count",
       {2, 1 << 20, 60'000},
       {1, 1, 1},
       {true, true, true},
       120'000},
  };
  int box = 0;
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mailbox for each case, so what one case leaves queued doesn't count against the
    // limits of the next.
    const Mailbox to{Side::server, key(numbered("cap", ++box))};
    const std::int64_t now = nowMs();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      SCOPED_TRACE(i);
      // Just the last delivery is sent at `now`. In the case of expired messages the first two are
      // 120 s old against a time to live of 60 s, so a limit of two still lets the third in.
      const bool last = i + 1 == c.sizes.size();
      // Sizes are distinct through the payload's first characters, lengths through padding.
      std::string payload(c.sizes[i], 'p');
      // Payload and session both count. 21 bytes make 21 + 29 = 50, so two such messages reach the
      // limit of 100 exactly and are accepted; then even an empty payload, with the 8 bytes of its
      // session, is refused. A payload of 100 makes 208 and is refused by an empty mailbox.
      const Status delivered =
          deliver(*store_, to, message(payload, last ? now : now - c.ageMs), c.limits);
      if (c.accepted[i]) {
        EXPECT_TRUE(delivered.ok()) << text(delivered);
      } else {
        ASSERT_FALSE(delivered.ok());
        EXPECT_EQ(delivered.error().kind, "mailbox_full");
      }
    }
    // A full mailbox holds up no other, and takes again once emptied.
    EXPECT_TRUE(deliver(*store_, Mailbox{Side::phone, to.key}, message("x", now), c.limits).ok());
    // The take gets the case's own time to live, as the default may differ from it.
    ASSERT_TRUE(take(*store_, to, now, c.limits.ttlMs).ok());
    EXPECT_TRUE(deliver(*store_, to, message("", now), c.limits).ok());
  }
}

// With a time to live of 10 s, "old" is 11 s of age and "fresh" 9 s, both in one mailbox. The
// other mailbox holds a single message that is 5 ms too old.
TEST_P(StoreTest, ExpiredMessagesAreNeverHandedOut) {
  const std::int64_t now = nowMs();
  const std::int64_t ttl = 10'000;
  const Mailbox mixed{Side::phone, key("mixed")};
  const Mailbox stale{Side::phone, key("stale")};
  ASSERT_TRUE(deliver(*store_, mixed, message("old", now - ttl - 1'000)).ok());
  ASSERT_TRUE(deliver(*store_, mixed, message("fresh", now - ttl + 1'000)).ok());
  ASSERT_TRUE(deliver(*store_, stale, message("old", now - ttl - 5)).ok());

  Result<std::vector<Mailbox>> waiting = pending(*store_, now, ttl);
  ASSERT_TRUE(waiting.ok()) << text(waiting);
  // Pending is asked before any take, while the expired rows may still be stored: a mailbox with
  // nothing but expired mail must not be listed.
  EXPECT_EQ(waiting.value(), std::vector<Mailbox>{mixed});

  Result<std::vector<Message>> taken = take(*store_, mixed, now, ttl);
  ASSERT_TRUE(taken.ok()) << text(taken);
  ASSERT_EQ(taken.value().size(), 1u);
  EXPECT_EQ(taken.value()[0].payload, "fresh");
  Result<std::vector<Message>> none = take(*store_, stale, now, ttl);
  ASSERT_TRUE(none.ok()) << text(none);
  EXPECT_TRUE(none.value().empty());
  // The take removed the expired ones too: nothing is left for the clean-up.
  Result<CleanupCounts> cleaned = cleanUp(*store_, now, 100, ttl);
  ASSERT_TRUE(cleaned.ok()) << text(cleaned);
  // The batch of 100 is far larger than the two expired rows, so a 0 here means they are gone and
  // not merely left for a later batch.
  EXPECT_EQ(cleaned.value().messages, 0);
}

TEST_P(StoreTest, PendingMailboxesListsThoseWithUnexpiredMail) {
  const std::int64_t now = nowMs();
  // a and b share a key and differ in side, so they must be listed separately. a gets two messages
  // but must appear once, and c is emptied before the question is asked.
  const Mailbox a{Side::server, key("a")}, b{Side::phone, key("a")}, c{Side::phone, key("c")};
  for (const Mailbox& box : {a, b, a, c})
    ASSERT_TRUE(deliver(*store_, box, message("hello", now)).ok());
  ASSERT_TRUE(take(*store_, c, now).ok());
  Result<std::vector<Mailbox>> waiting = pending(*store_, now);
  ASSERT_TRUE(waiting.ok()) << text(waiting);
  std::vector<Mailbox> found = waiting.value();
  // The order of the list isn't part of the check, so it is sorted first. The expected {a, b}
  // relies on Side::server comparing less than Side::phone, as their keys are equal.
  auto order = [](const Mailbox& x, const Mailbox& y) {
    return std::make_pair(x.side, x.key) < std::make_pair(y.side, y.key);
  };
  std::sort(found.begin(), found.end(), order);
  EXPECT_EQ(found, (std::vector<Mailbox>{a, b}));
  // Seen from far enough in the future, everything has expired.
  Result<std::vector<Mailbox>> later = pending(*store_, now + 3'600'000);
  // The question is put one hour ahead with the default time to live, so a default of more than an
  // hour would make this check fail.
  ASSERT_TRUE(later.ok()) << text(later);
  EXPECT_TRUE(later.value().empty());
}

TEST_P(StoreTest, CleanUpRemovesExpiredRowsInBatches) {
  const std::int64_t now = nowMs();
  const std::int64_t ttl = 10'000;
  const Mailbox box{Side::server, key("box")};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(deliver(*store_, box, message(numbered("old", i), now - ttl - 100)).ok());
  ASSERT_TRUE(deliver(*store_, box, message("fresh", now)).ok());
  // Expired two hours ago: past any time a store keeps expired codes to name them.
  ASSERT_TRUE(registerCode(*store_, registration(1, "gone", now - 2 * 3'600'000)).ok());
  ASSERT_TRUE(registerCode(*store_, registration(2, "valid", now + 60'000)).ok());

  std::vector<std::int64_t> removed;
  std::int64_t registrations = 0;
  // Five expired messages in batches of two go as 2, 2 and 1; the fourth round shows that a
  // clean-up with nothing left reports 0. Registrations are only summed, so it doesn't matter
  // which round removes the expired one.
  for (int round = 0; round < 4; ++round) {
    Result<CleanupCounts> cleaned = cleanUp(*store_, now, 2, ttl);
    ASSERT_TRUE(cleaned.ok()) << text(cleaned);
    removed.push_back(cleaned.value().messages);
    registrations += cleaned.value().registrations;
  }
  EXPECT_EQ(removed, (std::vector<std::int64_t>{2, 2, 1, 0}));
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(takePayloads(*store_, box, now), std::vector<std::string>{"fresh"});
  Result<Pairing> expired = join(*store_, 1, "s", now);
  ASSERT_FALSE(expired.ok());
  // A code that expired a second ago is refused as "expired_code" in the case on joining. Once its
  // row is cleaned up the store can no longer tell it from a code that never existed.
  EXPECT_EQ(expired.error().kind, "unknown_code");
  EXPECT_TRUE(join(*store_, 2, "s", now).ok());
}

// --- durability, closing, the change feed --------------------------------------------------

TEST_P(StoreTest, EverythingCompletedSurvivesReopening) {
  // Leaves every kind of state behind: a code spent by a pairing that lasts (1), a code still
  // unspent (2), a pairing made and ended (3), and queued mail. After reopening, each is checked
  // by what an operation now does.
  const std::int64_t now = nowMs();
  const Mailbox box{Side::phone, key("p")};
  ASSERT_TRUE(registerCode(*store_, registration(1, "p", now + 60'000)).ok());
  ASSERT_TRUE(join(*store_, 1, "s", now).ok());
  ASSERT_TRUE(registerCode(*store_, registration(2, "q", now + 60'000)).ok());
  ASSERT_TRUE(registerCode(*store_, registration(3, "r", now + 60'000)).ok());
  ASSERT_TRUE(join(*store_, 3, "s", now + 1).ok());
  ASSERT_TRUE(unpair(*store_, "s", "r").ok());
  for (const char* payload : {"one", "two", "three"})
    ASSERT_TRUE(deliver(*store_, box, message(payload, now)).ok());
  // Close, let the loop handle what is still queued, then destroy, all before the reopening, so
  // the new store reads what was stored and gets nothing from a live one. TearDown skips the null
  // store_.
  store_->close();
  runFor(20ms);
  store_.reset();

  Store* reopened = openAnother();
  ASSERT_NE(reopened, nullptr);
  Result<std::vector<Pairing>> pairings = pairingsOf(*reopened, Side::server, "s");
  ASSERT_TRUE(pairings.ok()) << text(pairings);
  // One pairing, that of p: the pairing of r must stay ended.
  ASSERT_EQ(pairings.value().size(), 1u);
  EXPECT_EQ(pairings.value()[0].appKey, key("p"));
  EXPECT_EQ(takePayloads(*reopened, box, now), (std::vector<std::string>{"one", "two", "three"}));
  Result<Pairing> joined = join(*reopened, 2, "s", now);
  ASSERT_TRUE(joined.ok()) << text(joined);
  EXPECT_EQ(joined.value().appKey, key("q"));
  // The spent code must stay spent, even for another server.
  Result<Pairing> spent = join(*reopened, 1, "t", now);
  ASSERT_FALSE(spent.ok());
  EXPECT_EQ(spent.error().kind, "unknown_code");
}

TEST_P(StoreTest, CallsAfterCloseFail) {
  const std::int64_t now = nowMs();
  const Mailbox box{Side::phone, key("p")};
  // Leaves a message behind, so a take that ignored the close would succeed with it.
  ASSERT_TRUE(deliver(*store_, box, message("before", now)).ok());
  store_->close();
  // The failure still comes as a completion. await also checks that it doesn't run inside the call
  // and that it arrives within the limit, so a closed store may neither call back at once nor stay
  // silent.
  const Status delivered = deliver(*store_, box, message("after", now));
  ASSERT_FALSE(delivered.ok());
  EXPECT_EQ(delivered.error().kind, kStoreFailure);
  Result<std::vector<Message>> taken = take(*store_, box, now);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind, kStoreFailure);
  Result<std::vector<Change>> changed = changes(*store_);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().kind, kStoreFailure);
}

// Turns a change into text so that whole lists can be compared and printed. A pairing made and a
// pairing ended give the same text.
std::string describe(const Change& change) {
  if (change.kind == Change::Kind::mail) {
    return std::string("mail ") + (change.mailbox.side == Side::phone ? "phone " : "server ") +
           change.mailbox.key;
  }
  return "pairing " + change.serverKey + " " + change.appKey;
}

TEST_P(StoreTest, ChangesReportEachChangeOnceWhenShared) {
  const std::int64_t now = nowMs();
  Result<std::vector<Change>> start = changes(*store_);
  ASSERT_TRUE(start.ok()) << text(start);
  EXPECT_TRUE(start.value().empty()) << "the first call only sets the starting point";

  ASSERT_TRUE(deliver(*store_, Mailbox{Side::phone, key("p")}, message("1", now)).ok());
  ASSERT_TRUE(registerCode(*store_, registration(1, "p", now + 60'000)).ok());
  ASSERT_TRUE(join(*store_, 1, "s", now).ok());
  ASSERT_TRUE(deliver(*store_, Mailbox{Side::server, key("s")}, message("2", now)).ok());
  ASSERT_TRUE(unpair(*store_, "s", "p").ok());
  // It must succeed all the same, with the value false.
  ASSERT_TRUE(unpair(*store_, "s", "p").ok());  // nothing ended: no change

  std::vector<std::string> seen;
  // Four entries from six operations: registering a code isn't a change, and neither is the second
  // unpairing.
  const std::vector<std::string> expected{
      "mail phone " + key("p"), "pairing " + key("s") + " " + key("p"), "mail server " + key("s"),
      "pairing " + key("s") + " " + key("p")};
  const bool shared = store_->shared();
  // A shared store reports them within a second; the loop looks a while longer for extras.
  const auto end = Clock::now() + (shared ? 1500ms : 600ms);
  while (Clock::now() < end) {
    Result<std::vector<Change>> batch = changes(*store_);
    ASSERT_TRUE(batch.ok()) << text(batch);
    for (const Change& change : batch.value())
      seen.push_back(describe(change));
    runFor(100ms);
  }
  // The comparison covers order and number. A store that isn't shared has no other process to tell
  // about, so it must report nothing at all.
  EXPECT_EQ(seen, shared ? expected : std::vector<std::string>{});
}

// The last argument takes the test's suffix from the store's name, as in
// Stores/StoreTest.CallsAfterCloseFail/SQLite, where the default would be an index.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(kPostgres, kSqlite),
                         [](const auto& info) { return info.param.name; });

// --- several processes on one shared store ----------------------------------------------------

class SharedStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base's SetUp returns from that function alone. Without this check the
    // next line would use a store_ that may be null.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store_->shared());
    other_ = openAnother();
    ASSERT_NE(other_, nullptr);
  }
  // Not owned: the store belongs to opened_, and TearDown closes it there.
  Store* other_ = nullptr;
};

TEST_P(SharedStoreTest, AMessageDeliveredThroughOneIsTakenThroughTheOtherOnce) {
  const std::int64_t now = nowMs();
  const Mailbox box{Side::phone, key("p")};
  ASSERT_TRUE(deliver(*store_, box, message("one", now)).ok());
  ASSERT_TRUE(deliver(*other_, box, message("two", now)).ok());
  // The order holds across processes: what was delivered first comes first, through whichever
  // store it went.
  EXPECT_EQ(takePayloads(*other_, box, now), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(takePayloads(*store_, box, now), std::vector<std::string>{});
  // The limits count what the other process queued.
  const MailboxLimits two{2, 1 << 20, 60'000};
  // The take above emptied the mailbox, so "a" and "b" fill the limit of two. store_ queued just
  // one of them itself, and must refuse "c" by counting the other as well.
  ASSERT_TRUE(deliver(*store_, box, message("a", now), two).ok());
  ASSERT_TRUE(deliver(*other_, box, message("b", now), two).ok());
  const Status third = deliver(*store_, box, message("c", now), two);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind, "mailbox_full");
}

TEST_P(SharedStoreTest, ConcurrentDeliveriesAndTakesHandEachMessageOutOnce) {
  const std::int64_t now = nowMs();
  const Mailbox box{Side::server, key("busy")};
  // Far above the 600 messages of this case, so every refusal is a real failure.
  const MailboxLimits limits{100'000, 64 << 20, 600'000};
  constexpr int kPerSender = 150;
  // Senders 0 and 2 use store_, 1 and 3 other_, so deliveries compete both within one store and
  // between the two. Completions run on the loop, in this thread, and the plain counters need no
  // lock.
  std::vector<Store*> senders{store_.get(), other_, store_.get(), other_};
  std::vector<int> sent(senders.size(), 0);
  int failures = 0;
  // Each sender delivers its messages one after another, all senders at once; the order of
  // one sender's messages is the order its deliveries completed.
  std::function<void(std::size_t)> sendNext = [&](std::size_t s) {
    if (sent[s] == kPerSender) return;
    const std::string payload = std::to_string(s) + ":" + std::to_string(sent[s]);
    // `s` is copied because this function has returned by the time the completion runs. The locals
    // are captured by reference, which is sound as long as the test waits for the operations to
    // end.
    senders[s]->deliver(box, message(payload, now), limits, [&, s](Status status) {
      if (!status.ok()) {
        ++failures;
        ADD_FAILURE() << text(status);
        return;
      }
      // Counted on completion, and only then is the next one started, so payload "2:17" is sent
      // after "2:16" has been stored.
      ++sent[s];
      sendNext(s);
    });
  };
  std::vector<std::string> taken;
  // Takes still under way. Their completions use this function's locals, so the wait below also
  // asks for this to reach 0.
  int takesRunning = 0;
  bool allSent = false;
  std::function<void(Store*)> takeNext = [&](Store* store) {
    ++takesRunning;
    store->take(box, now, limits.ttlMs, [&, store](Result<std::vector<Message>> result) {
      --takesRunning;
      if (!result.ok()) {
        ++failures;
        ADD_FAILURE() << text(result);
        return;
      }
      // Each sender's messages come out in its order within one take.
      std::map<std::string, int> lastOf;
      for (const Message& m : result.value()) {
        // The payload "2:17" splits into sender "2" and number 17; within one take the numbers of
        // a sender must rise.
        const auto colon = m.payload.find(':');
        const std::string sender = m.payload.substr(0, colon);
        const int n = std::stoi(m.payload.substr(colon + 1));
        if (lastOf.count(sender) != 0) {
          EXPECT_LT(lastOf[sender], n) << m.payload;
        }
        lastOf[sender] = n;
        taken.push_back(m.payload);
      }
      // An empty result also starts the next take, so the takes press on the mailbox for as long
      // as deliveries run. Once allSent is set each chain ends with the take it is in.
      if (!allSent) takeNext(store);
    });
  };
  for (std::size_t s = 0; s < senders.size(); ++s)
    sendNext(s);
  // Two chains of takes on each store, so takes compete with one another as well as with the
  // deliveries.
  for (Store* store : {store_.get(), store_.get(), other_, other_})
    takeNext(store);
  ASSERT_TRUE(runUntil(
      [&] {
        // allSent is updated here, on each turn of the wait, and this is what ends the chains of
        // takes. A failure ends the wait early, since a sender that failed never reaches its
        // count.
        allSent = std::all_of(sent.begin(), sent.end(), [](int n) { return n == kPerSender; });
        return failures > 0 || (allSent && takesRunning == 0);
      },
      60s));
  ASSERT_EQ(failures, 0);
  // The last take may have run before the last delivery was stored, so whatever is left is
  // collected once everything has come to rest.
  for (Store* store : {store_.get(), other_}) {
    for (const std::string& payload : takePayloads(*store, box, now))
      taken.push_back(payload);
  }
  // A multiset keeps duplicates: a message handed out twice makes it larger than expected, and a
  // lost one smaller.
  std::multiset<std::string> handedOut(taken.begin(), taken.end());
  std::multiset<std::string> expected;
  for (std::size_t s = 0; s < senders.size(); ++s) {
    for (int i = 0; i < kPerSender; ++i)
      expected.insert(std::to_string(s) + ":" + std::to_string(i));
  }
  EXPECT_EQ(handedOut.size(), expected.size());
  // Compared inside EXPECT_TRUE, so a failure prints this sentence and not two lists of 600
  // payloads.
  EXPECT_TRUE(handedOut == expected) << "a message was lost or handed out twice";
}

TEST_P(SharedStoreTest, OfConcurrentJoinsOfOneCodeOneWins) {
  const std::int64_t now = nowMs();
  constexpr int kCodes = 10;
  for (int code = 0; code < kCodes; ++code)
    ASSERT_TRUE(registerCode(*store_, registration(code, numbered("p", code), now + 60'000)).ok());
  std::map<int, int> wins;
  std::map<std::string, int> refusals;
  int completed = 0;
  // All 60 joins are started before the loop runs again, six for each code and alternately through
  // the two stores. The join helper would wait for each and leave no race.
  for (int code = 0; code < kCodes; ++code) {
    for (int j = 0; j < 6; ++j) {
      Store* store = j % 2 == 0 ? store_.get() : other_;
      store->join(lookup(code), key(numbered("s", j)), "server", "mac", now,
                  [&, code](Result<Pairing> result) {
                    ++completed;
                    if (result.ok())
                      ++wins[code];
                    else
                      ++refusals[result.error().kind];
                  });
    }
  }
  // The callbacks refer to the locals above, so the case waits for all of them, winners and
  // refused alike.
  ASSERT_TRUE(runUntil([&] { return completed == kCodes * 6; }, 30s));
  for (int code = 0; code < kCodes; ++code)
    EXPECT_EQ(wins[code], 1) << "code " << code;
  // Ten codes with five losers each give 50. Comparing the whole map also rules out other kinds of
  // refusal, such as a failure of the store under contention.
  EXPECT_EQ(refusals, (std::map<std::string, int>{{"unknown_code", kCodes * 5}}));
}

TEST_P(SharedStoreTest, ChangesOfOneReportEveryDeliveryAndPairingOfOthers) {
  const std::int64_t now = nowMs();
  Store* third = openAnother();
  ASSERT_NE(third, nullptr);
  // Sets the feed's starting point before the others write. store_ only reads from here on, so
  // everything it reports comes from another store.
  Result<std::vector<Change>> start = changes(*store_);
  ASSERT_TRUE(start.ok()) << text(start);

  // Many deliveries at once from the pools of two other processes, so that transactions commit
  // in another order than they started; and pairings made and ended.
  constexpr int kMailboxes = 20, kEach = 15, kPairs = 5;
  // Counts by the same text that describe() gives, so it can be compared directly with what the
  // feed reports.
  std::map<std::string, int> delivered;
  int running = 0, failures = 0;
  for (int i = 0; i < kMailboxes * kEach; ++i) {
    // 300 deliveries, 15 for each mailbox. As 20 is even, a name keeps its side: m0, m2 and so on
    // are servers, m1, m3 and so on phones. Five of each mailbox's 15 go through `third`, the rest
    // through other_.
    const Mailbox to{i % 2 == 0 ? Side::server : Side::phone, key(numbered("m", i % kMailboxes))};
    Store* from = i % 3 == 0 ? third : other_;
    ++running;
    from->deliver(
        to, message(std::to_string(i), now), MailboxLimits{1000, 1 << 20, 60'000},
        [&, to](Status status) {
          --running;
          if (status.ok())
            ++delivered["mail " + std::string(to.side == Side::phone ? "phone " : "server ") +
                        to.key];
          else
            ++failures;
        });
  }
  // Each step waits for its completion, which also runs the loop for the deliveries started above.
  // The pairing changes thus have a fixed order among themselves while mail commits in between.
  for (int pair = 0; pair < kPairs; ++pair) {
    const std::string app = numbered("app", pair);
    ASSERT_TRUE(registerCode(*other_, registration(pair, app, now + 60'000)).ok());
    ASSERT_TRUE(join(*third, pair, "srv", now).ok());
    ASSERT_TRUE(unpair(*other_, "srv", app).ok());
  }
  ASSERT_TRUE(runUntil([&] { return running == 0; }, 60s));
  ASSERT_EQ(failures, 0);
  // Everything has been committed by now; the feed has two seconds from here to report it.
  const auto finished = Clock::now();

  std::map<std::string, int> reported;
  std::vector<std::string> pairingOrder;
  // Mail is compared by count, so a mailbox with 15 deliveries must be reported 15 times and not
  // once. Pairings are counted separately: five pairs, each made and ended, give ten entries.
  auto complete = [&] {
    std::map<std::string, int> mail;
    for (const auto& [what, n] : reported) {
      if (what.rfind("mail ", 0) == 0) mail[what] = n;
    }
    return mail == delivered && pairingOrder.size() == 2 * kPairs;
  };
  while (!complete() && Clock::now() < finished + 2s) {
    Result<std::vector<Change>> batch = changes(*store_);
    ASSERT_TRUE(batch.ok()) << text(batch);
    for (const Change& change : batch.value()) {
      ++reported[describe(change)];
      if (change.kind == Change::Kind::pairing) pairingOrder.push_back(describe(change));
    }
    // Waiting after the last report would add to the time measured below.
    if (!complete()) runFor(100ms);
  }
  EXPECT_TRUE(complete()) << "not everything reported within a second or two of committing";
  EXPECT_LT(Clock::now() - finished, 2s);
  std::map<std::string, int> expected = delivered;
  for (int pair = 0; pair < kPairs; ++pair)
    expected["pairing " + key("srv") + " " + key(numbered("app", pair))] = 2;
  EXPECT_EQ(reported, expected);
  // Made then ended, one pair after the other, as they were committed.
  for (int pair = 0; pair < kPairs && pairingOrder.size() == 2 * kPairs; ++pair) {
    // The pair numbered n fills entries 2n and 2n + 1. The size in the loop's condition keeps
    // these indices in range when a check above has already failed.
    const std::string what = "pairing " + key("srv") + " " + key(numbered("app", pair));
    EXPECT_EQ(pairingOrder[2 * pair], what);
    EXPECT_EQ(pairingOrder[2 * pair + 1], what);
  }
  // Nothing more, and nothing twice.
  runFor(200ms);
  Result<std::vector<Change>> after = changes(*store_);
  ASSERT_TRUE(after.ok()) << text(after);
  EXPECT_TRUE(after.value().empty());
}

/** A session of the test's own on the store's database, to hold a transaction open. */
struct RawSession {
  // PQconnectdb blocks and also returns a connection object when connecting fails, so the user
  // checks PQstatus before the first command.
  explicit RawSession(const std::string& conninfo) : pg(PQconnectdb(conninfo.c_str())) {}
  // Ending the session makes the server roll back a transaction still open, so a case that stops
  // early leaves no uncommitted row or lock behind.
  ~RawSession() { PQfinish(pg); }
  // Commands such as BEGIN and INSERT end in PGRES_COMMAND_OK, queries in PGRES_TUPLES_OK. PQclear
  // has to run on both paths, hence the result is kept in `ok` first.
  bool exec(const std::string& sql) {
    PGresult* result = PQexec(pg, sql.c_str());
    const bool ok =
        PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    if (!ok) ADD_FAILURE() << sql << ": " << PQerrorMessage(pg);
    PQclear(result);
    return ok;
  }
  PGconn* pg;
};

TEST_P(SharedStoreTest, ChangesMissNoRowOfATransactionThatCommitsLate) {
  // The connection string is offered by PostgresPlace alone, not by Place.
  auto* postgres = dynamic_cast<PostgresPlace*>(place_.get());
  ASSERT_NE(postgres, nullptr);
  const std::int64_t now = nowMs();
  // The starting point must be set before the slow transaction begins, or its row might count as
  // older than the feed.
  ASSERT_TRUE(changes(*store_).ok());
  // Another process's delivery that started first and commits last: its row gets the lower id
  // and the lower transaction id, and becomes visible after the later one's.
  RawSession slow(postgres->conninfo());
  ASSERT_EQ(PQstatus(slow.pg), CONNECTION_OK) << PQerrorMessage(slow.pg);
  ASSERT_TRUE(slow.exec("BEGIN"));
  // Written directly, because a store's delivery commits by itself and can't be held open. Side 1
  // is the phone side, as the expected "mail phone" shows. The keys consist of letters and "=", so
  // they need no escaping.
  ASSERT_TRUE(
      slow.exec("INSERT INTO messages (side, mailbox_key, from_key, session, payload, "
                "sent_ms) VALUES (1, '" +
                key("late") + "', '" + key("s") + "', '', '', " + std::to_string(now) + ")"));
  ASSERT_TRUE(deliver(*other_, Mailbox{Side::phone, key("early")}, message("x", now)).ok());
  std::vector<std::string> seen;
  // These reads tempt the feed to move past the later row while the earlier one is still
  // invisible; a feed that did so would skip that row for good. Whether "early" is reported now or
  // held back until the commit is left open, and `seen` collects it either way.
  for (int i = 0; i < 3; ++i) {
    Result<std::vector<Change>> batch = changes(*store_);
    ASSERT_TRUE(batch.ok()) << text(batch);
    for (const Change& change : batch.value())
      seen.push_back(describe(change));
    runFor(100ms);
  }
  for (const std::string& what : seen)
    EXPECT_NE(what, "mail phone " + key("late")) << "reported before it committed";
  ASSERT_TRUE(slow.exec("COMMIT"));
  const auto end = Clock::now() + 2s;
  while (seen.size() < 2 && Clock::now() < end) {
    Result<std::vector<Change>> batch = changes(*store_);
    ASSERT_TRUE(batch.ok()) << text(batch);
    for (const Change& change : batch.value())
      seen.push_back(describe(change));
    runFor(100ms);
  }
  // The order of the two isn't checked, only that each is reported exactly once.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"mail phone " + key("early"), "mail phone " + key("late")}));
}

// A restart of the database: what was committed stays, operations while it is down fail with
// the store's kind (and don't hang), and the store works again at once when it is back.
TEST_P(SharedStoreTest, TheStoreWorksAgainAfterTheDatabaseRestarts) {
  testing::PostgresCluster* cluster = place_->cluster();
  ASSERT_NE(cluster, nullptr);
  // Both rounds use the same database, so the second also shows that the stores survive more than
  // one restart. Mailbox and code differ by round, while the pairing of s and p is made again and
  // replaced.
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "the server crashed" : "the server was stopped");
    const std::int64_t now = nowMs();
    const Mailbox box{Side::phone, key(crash ? "crash" : "stop")};
    // The feed's starting point (and the rest of the round before).
    ASSERT_TRUE(changes(*other_).ok());
    for (const char* payload : {"a", "b", "c"})
      ASSERT_TRUE(deliver(*store_, box, message(payload, now)).ok());
    const int code = crash ? 2 : 1;
    ASSERT_TRUE(registerCode(*store_, registration(code, "p", now + 60'000)).ok());

    ASSERT_TRUE(cluster->stop(crash).ok());
    // Gives the loop time to handle the loss of the connections before the first operation is
    // tried.
    runFor(100ms);
    // An operation reported as failed must have left nothing: "lost" may not appear in the take
    // after the restart, which expects just a, b and c.
    const Status whileDown = deliver(*store_, box, message("lost", now));
    ASSERT_FALSE(whileDown.ok());
    EXPECT_EQ(whileDown.error().kind, kStoreFailure) << whileDown.error().message;
    Result<std::vector<Message>> takeWhileDown = take(*other_, box, now);
    ASSERT_FALSE(takeWhileDown.ok());
    EXPECT_EQ(takeWhileDown.error().kind, kStoreFailure);
    const Status started = cluster->start();
    ASSERT_TRUE(started.ok()) << started.message();

    // The very next operations succeed, through both stores. The change feed carries on from
    // where it was: the deliveries committed before the restart are still waiting, so it
    // reports them (taken rows are gone, and a feed read after the take would not show them).
    auto readFeed = [&](std::size_t count) {
      // Returns once `count` entries have been seen or two seconds have passed. A batch is added
      // whole, so surplus entries in it are returned too and fail the caller's comparison.
      std::vector<std::string> seen;
      const auto end = Clock::now() + 2s;
      while (seen.size() < count && Clock::now() < end) {
        Result<std::vector<Change>> batch = changes(*other_);
        EXPECT_TRUE(batch.ok()) << text(batch);
        // EXPECT doesn't leave the lambda, and a failed batch has no value to read.
        if (!batch.ok()) break;
        for (const Change& change : batch.value())
          seen.push_back(describe(change));
        if (seen.size() < count) runFor(100ms);
      }
      return seen;
    };
    const std::string mail = "mail phone " + box.key;
    EXPECT_EQ(readFeed(3), (std::vector<std::string>{mail, mail, mail}));
    EXPECT_EQ(takePayloads(*other_, box, now), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(takePayloads(*store_, box, now), std::vector<std::string>{});
    // The code was registered before the restart, so this join shows that the registration lasted
    // as well.
    Result<Pairing> joined = join(*store_, code, "s", now);
    EXPECT_TRUE(joined.ok()) << text(joined);
    ASSERT_TRUE(deliver(*store_, box, message("d", now)).ok());
    // The pairing comes before the mail because the join completed first. The takes in between are
    // no changes and add no entry.
    EXPECT_EQ(readFeed(2),
              (std::vector<std::string>{"pairing " + key("s") + " " + key("p"), mail}));
    EXPECT_EQ(takePayloads(*other_, box, now), std::vector<std::string>{"d"});
  }
}

// Lists the shared store alone, as SetUp fails for a store whose shared() is false. Another shared
// store can be added here, but the cases that use PostgresPlace or cluster() directly would need
// their counterpart for it.
INSTANTIATE_TEST_SUITE_P(Stores, SharedStoreTest, ::testing::Values(kPostgres),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumaro::relayd
