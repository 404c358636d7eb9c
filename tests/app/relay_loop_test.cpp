/*
 * Runs the service's relay loop in a thread of its own and watches it from outside, through the
 * service's state, its log, its settings file and the calls the relay recorded. Tests usually
 * build the service, pair the phone on the relay, and then start a LoopRunner; messages posted
 * before that wait on the relay for the first poll. As the loop works concurrently, results are
 * awaited with eventually or with a minimum number of relay calls. The runner is a local of the
 * test, so its thread has ended before the fixture destroys the service.
 */
#include "tests/app/service_fixture.hpp"

#include <fstream>

#include "app/build_config.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro {
namespace {

using testing::eventually;
using testing::jsonObject;
using testing::LogCapture;
using testing::Phone;

/** Runs the relay loop of the test's service in a thread until the test ends it. */
class LoopRunner {
 public:
  // The thread refers to the service, which must therefore outlive the runner: makeService may not
  // be called again while a runner exists.
  explicit LoopRunner(Service& svc) {
    auto [ctx, cancel] = Context().withCancel();
    cancel_ = cancel;
    // The context is copied into the lambda because the local one ends with this constructor.
    thread_ = std::thread([&svc, ctx = ctx] { svc.runRelay(ctx); });
  }
  ~LoopRunner() { stop(); }
  /** Ends the loop and waits for it; returns how long that took. */
  Clock::duration stop() {
    const auto start = Clock::now();
    cancel_();
    // A test may call stop() itself and the destructor calls it again; the second time there is no
    // thread left to join.
    if (thread_.joinable()) thread_.join();
    return Clock::now() - start;
  }

 private:
  Canceller cancel_;
  std::thread thread_;
};

class RelayLoopTest : public testing::ServiceTest {
 protected:
  /** The phone's side: posts `payload` to the server under `session`. */
  void phoneSends(const Phone& phone, const std::string& payload, const std::string& session) {
    Json answer = relayPost("phone/send", jsonObject({{"app_key", phone.key},
                                                      {"server_key", svc->publicKeyB64()},
                                                      {"session", session},
                                                      {"payload", payload}}));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
  }

  /** The messages the server sent to the phone, waiting up to `waitSeconds` for the first. */
  Json phoneReceives(const Phone& phone, double waitSeconds) {
    // Built by hand because jsonObject writes every value as a string, while the wait has to be a
    // JSON number: 0.2 becomes 0.200000.
    JsonWriter w;
    w.beginObject().member("app_key", phone.key).key("wait").rawValue(std::to_string(waitSeconds));
    w.endObject();
    return relayPost("phone/poll", w.text())["messages"];
  }

  std::string pingEnvelope(const Phone& phone) {
    return signPayload(phone.secret, "ping", std::string_view("{}")).value();
  }

  // Counts the polls among all calls the server made, so other calls such as unpair do not disturb
  // the number.
  int polls() {
    int n = 0;
    for (const std::string& path : relayCalls())
      n += path == "signal/poll";
    return n;
  }
};

TEST_F(RelayLoopTest, IdleWithoutAPairedPhoneOrWithoutARelay) {
  Phone phone("Anna");
  struct Case {
    std::string what;
    std::vector<PairedApp> apps;
    std::optional<std::string> relayUrl;
  };
  const Case cases[] = {
      {"no paired phone", {}, std::nullopt},
      {"no relay address", {{phone.key, phone.name, ZonedTime::nowLocal()}}, std::string("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeService(c.apps, c.relayUrl);
    // Starts from a state the loop must change; without it, a loop that does nothing at all would
    // pass too.
    svc->setRelayState(true, "earlier failure", false);
    LoopRunner loop(*svc);
    // Several idle rounds pass; the loop clears the status and never calls the relay.
    ASSERT_TRUE(eventually([&] { return !svc->State().Relay.Online; }));
    // With an idle time of 20 ms this leaves room for about seven rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const State st = svc->State();
    EXPECT_FALSE(st.Relay.Online);
    EXPECT_EQ(st.Relay.Error, "");
    EXPECT_EQ(st.Relay.LastOKAgo, 0);
  }
  EXPECT_TRUE(relayCalls().empty());
}

TEST_F(RelayLoopTest, OnlineAfterAPollAndPingsAreAnswered) {
  Phone phone("Anna");
  makeService({{phone.key, phone.name, ZonedTime::nowLocal()}});
  pairOnRelay(phone);
  ASSERT_TRUE(svc->UpdateSettings(Settings{std::string("  Den <&>  "), {}, {}}).ok());
  LoopRunner loop(*svc);
  ASSERT_TRUE(eventually([&] { return svc->State().Relay.Online; }));
  EXPECT_EQ(svc->State().Relay.Error, "");

  // A ping with a wrong signature is answered all the same, with a plain object.
  Json ping = parseJson(pingEnvelope(phone)).value();
  // Empties the signature and leaves the rest of the signed envelope as it was.
  ping["sig"] = "";
  phoneSends(phone, ping.dump(), "session-1");
  Json replies = phoneReceives(phone, 5);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["session"], "session-1");
  EXPECT_EQ(replies[0]["from"], svc->publicKeyB64());
  EXPECT_EQ(
      replies[0]["payload"],
      R"({"server_name":"Den \u003c\u0026\u003e","songs":0,"type":"pong","version":"0.3.1"})");
}

TEST_F(RelayLoopTest, MessagesFromUnknownDevicesAndOfUnknownTypesAreLogged) {
  Phone phone("Anna"), stranger("Stranger");
  makeService({{phone.key, phone.name, ZonedTime::nowLocal()}});
  pairOnRelay(phone);
  pairOnRelay(stranger);  // known to the relay, not here
  LogCapture log;
  // All three messages are on the relay before the loop starts. The first is valid but comes from
  // a key the service does not hold, the second has a type it does not know, and the third is not
  // JSON.
  phoneSends(stranger, pingEnvelope(stranger), "s1");
  phoneSends(phone, R"({"type":"bye\n","p":"","sig":""})", "s2");
  phoneSends(phone, "not an envelope", "s3");
  LoopRunner loop(*svc);

  ASSERT_TRUE(eventually([&] {
    return log.count("Ignored a message from an unknown device") == 1 &&
           log.count(R"(Unknown message type "bye\n" (needs a newer Lumaro Server?))") == 1;
  }));
  // The short wait gives a late reply time to arrive; the second check can then ask without
  // waiting.
  EXPECT_TRUE(phoneReceives(stranger, 0.2).empty());
  EXPECT_TRUE(phoneReceives(phone, 0).empty());
}

TEST_F(RelayLoopTest, OffersGoToTheirOwnTasksAndPollingGoesOn) {
  Phone phone("Anna");
  makeService({{phone.key, phone.name, ZonedTime::nowLocal()}});
  pairOnRelay(phone);
  LogCapture log;
  // Two offers in one poll; their signatures are not valid, so the connection side turns them
  // down quickly on its own.
  const std::string offer = R"({"type":"offer","p":"{}","sig":""})";
  phoneSends(phone, offer, "o1");
  phoneSends(phone, offer, "o2");
  LoopRunner loop(*svc);
  // Three polls show that the loop went on after the one that brought the offers, instead of
  // staying with them.
  ASSERT_TRUE(eventually([&] { return polls() >= 3; }));
  EXPECT_EQ(log.count("Unknown message type"), 0);
  EXPECT_EQ(log.count("Ignored a message"), 0);
}

TEST_F(RelayLoopTest, PairingsTheRelayNoLongerListsAreDropped) {
  Phone kept("Anna"), dropped("Ben \"B\"");
  makeService({{kept.key, kept.name, ZonedTime::nowLocal()},
               {dropped.key, dropped.name, ZonedTime::nowLocal()}});
  // Just one of the two phones is paired on the relay, so its first answer lacks the other and the
  // loop has to drop that one.
  pairOnRelay(kept);
  LogCapture log;
  LoopRunner loop(*svc);
  ASSERT_TRUE(eventually([&] { return memoryApps().size() == 1; }));
  EXPECT_EQ(memoryApps()[0].Key, kept.key);
  EXPECT_EQ(log.count(R"("Ben \"B\"" unpaired from the phone)"), 1);
  const auto saved = savedApps();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Key, kept.key);

  // The phone unpairs itself on the relay: the last pairing goes too, and the loop goes idle.
  relayPost("phone/unpair",
            jsonObject({{"app_key", kept.key}, {"server_key", svc->publicKeyB64()}}));
  // Memory is awaited first and the status after it, because the status is cleared in a later
  // step, when the loop finds no paired phone left.
  ASSERT_TRUE(eventually([&] { return memoryApps().empty(); }));
  ASSERT_TRUE(eventually([&] { return !svc->State().Relay.Online; }));
  EXPECT_TRUE(savedApps().empty());
}

// Calls syncPairedApps directly, without a loop, to cover what the relay may list.
TEST_F(RelayLoopTest, SyncPairedApps) {
  Phone a("A"), b("B"), c("C");
  struct Case {
    std::string what;
    // No value means that the relay sent no list, and nothing may be dropped. An empty list is an
    // answer too: it drops every phone.
    std::optional<std::vector<std::string>> listed;
    std::vector<std::string> remaining;
    bool saved;
  };
  // The second case lists the keys in another order and adds an unknown one. The remaining keys
  // must still come in the order of the settings, without the unknown key and without a save.
  const Case cases[] = {
      {"absent list", std::nullopt, {a.key, b.key, c.key}, false},
      {"everyone listed",
       std::vector<std::string>{c.key, "unknown", a.key, b.key},
       {a.key, b.key, c.key},
       false},
      {"one missing", std::vector<std::string>{c.key, a.key}, {a.key, c.key}, true},
      {"empty list", std::vector<std::string>{}, {}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    makeService({{a.key, a.name, ZonedTime::nowLocal()},
                 {b.key, b.name, ZonedTime::nowLocal()},
                 {c.key, c.name, ZonedTime::nowLocal()}});
    // Removes what an earlier case saved, so that the file's existence speaks for this case alone.
    std::filesystem::remove(configPath());
    LogCapture log;
    svc->syncPairedApps(tc.listed);
    std::vector<std::string> keys;
    for (const PairedApp& app : memoryApps())
      keys.push_back(app.Key);
    EXPECT_EQ(keys, tc.remaining);
    EXPECT_EQ(std::filesystem::exists(configPath()), tc.saved);
    // One line for each dropped phone: with two of three remaining, 3 - 2 = 1.
    EXPECT_EQ(log.count("unpaired from the phone"), static_cast<int>(3 - tc.remaining.size()));
  }
}

TEST_F(RelayLoopTest, ConnectionsUseTheIceServersOfTheRelayAndNeverKeepTheirCredentials) {
  const auto secretFile = dir / "turn-secret";
  std::ofstream(secretFile) << "shared with the TURN server\n";
  // Replaces the relay that SetUp started. It has to come before makeService, which reads the
  // relay's address for the settings.
  startRelay({"--stun", "stun:192.0.2.1:3478", "--stun", "stun:192.0.2.2:3478", "--turn",
              "turn:192.0.2.1:3478?transport=udp", "--turn-secret-file", secretFile.string()});
  Phone phone("Anna");
  LogCapture log;
  makeService({{phone.key, phone.name, ZonedTime::nowLocal()}});
  pairOnRelay(phone);
  const auto builtIn = webrtc::parseIceServers(build::kStunServers);
  EXPECT_EQ(svc->iceServers(), builtIn);  // nothing from the relay before its first answer

  LoopRunner loop(*svc);
  ASSERT_TRUE(eventually([&] { return svc->iceServers() != builtIn; }));
  const auto servers = svc->iceServers();
  ASSERT_EQ(servers.size(), 2u);
  // Both STUN addresses share one entry without credentials; the TURN address has its own entry,
  // as its user name and credential belong to it alone.
  EXPECT_EQ(servers[0],
            (webrtc::IceServer{{"stun:192.0.2.1:3478", "stun:192.0.2.2:3478"}, "", ""}));
  EXPECT_EQ(servers[1].urls, std::vector<std::string>{"turn:192.0.2.1:3478?transport=udp"});
  EXPECT_TRUE(servers[1].username.ends_with(":" + svc->publicKeyB64())) << servers[1].username;
  ASSERT_FALSE(servers[1].credential.empty());

  // A save of the settings keeps the relay's servers out of the file, and no line logs them.
  ASSERT_TRUE(svc->UpdateSettings(Settings{std::string("Study"), {}, {}}).ok());
  // Read and closed at once: Windows refuses to replace a file that is still open.
  const std::string saved = testing::readFile(configPath());
  EXPECT_NE(saved.find("Study"), std::string::npos);
  // The search for the new name above shows that the save took place; without it, the absence of
  // the credential would prove little.
  EXPECT_EQ(saved.find(servers[1].credential), std::string::npos);
  EXPECT_EQ(saved.find("192.0.2.1"), std::string::npos);
  for (const std::string& line : log.lines())
    EXPECT_EQ(line.find(servers[1].credential), std::string::npos) << line;

  // Another relay that hands out none: the server's own list again.
  startRelay();
  // Done before the service switches over: a relay that does not list the phone would make the
  // loop drop it, and the loop would go idle instead of online.
  pairOnRelay(phone);
  const Status changed = svc->UpdateSettings(Settings{{}, {}, relayAddress()});
  ASSERT_TRUE(changed.ok()) << changed.message();
  // Holds as soon as the address has changed, before any wait for the new relay's answer. The same
  // check after the loop is online shows that the answer brings no servers either.
  EXPECT_EQ(svc->iceServers(), builtIn);
  ASSERT_TRUE(eventually([&] { return svc->State().Relay.Online; }));
  EXPECT_EQ(svc->iceServers(), builtIn);
}

TEST_F(RelayLoopTest, AFailedPollShowsItsError) {
  Phone phone("Anna");
  makeService({{phone.key, phone.name, ZonedTime::nowLocal()}},
              std::string("http://127.0.0.1:1/lumaro/api"));
  LoopRunner loop(*svc);
  ASSERT_TRUE(eventually([&] { return !svc->State().Relay.Error.empty(); }));
  const State st = svc->State();
  EXPECT_FALSE(st.Relay.Online);
  // rfind with position 0 tests for a prefix; the reason after it comes from the network layer and
  // is left open.
  EXPECT_EQ(st.Relay.Error.rfind("Post \"http://127.0.0.1:1/lumaro/api/signal/poll.php\": ", 0), 0u)
      << st.Relay.Error;
}

TEST_F(RelayLoopTest, AWakeUpEndsTheFirstWait) {
  Phone phone("Anna");
  // With both waits at ten minutes, a poll within the test's time can come only from a wake-up.
  RelayTimings slow = fastTimings();
  slow.start = std::chrono::minutes(10);
  slow.withoutMessages = std::chrono::minutes(10);
  makeService({{phone.key, phone.name, ZonedTime::nowLocal()}}, std::nullopt, slow);
  pairOnRelay(phone);
  svc->pokeRelay();
  svc->pokeRelay();  // a second wake-up while one is pending is dropped
  LoopRunner loop(*svc);
  // Waits until the relay has seen the first call. The pause after it would reveal a second poll
  // if both early wake-ups had been kept.
  ASSERT_EQ(relayCalls(1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(polls(), 1);
  svc->pokeRelay();
  EXPECT_EQ(relayCalls(2).size(), 2u);
}

TEST_F(RelayLoopTest, ShutdownCutsAPollShort) {
  Phone phone("Anna");
  // Makes the relay hold a poll that has nothing to deliver, so the stop below meets a request in
  // flight.
  startRelay({"--hold", "30"});
  makeService({{phone.key, phone.name, ZonedTime::nowLocal()}});
  pairOnRelay(phone);
  LoopRunner loop(*svc);
  ASSERT_EQ(relayCalls(1).size(), 1u);  // the poll is being held now
  const auto took = loop.stop();
  EXPECT_LT(took, std::chrono::seconds(5));
  // Read after stop() has joined the thread, so the state is final. The error text ties the end of
  // the poll to the cancelled context and not to a time limit.
  const State st = svc->State();
  EXPECT_FALSE(st.Relay.Online);
  EXPECT_NE(st.Relay.Error.find("context canceled"), std::string::npos) << st.Relay.Error;
}

}  // namespace
}  // namespace lumaro
