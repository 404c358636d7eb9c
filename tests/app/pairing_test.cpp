/*
 * Exercises Pair and Unpair of the service against the development relay and compares three
 * records of a pairing: the apps in memory, the settings file and the relay's own list. Each test
 * first calls makeService, since the helpers that read memory or pair on the relay go through svc.
 * For a pairing to succeed, a Phone must have registered its code on the relay beforehand. The
 * calls the relay recorded then show which requests the server made and in which order.
 */
#include "tests/app/service_fixture.hpp"

namespace lumaro {
namespace {

using testing::jsonObject;
using testing::LogCapture;
using testing::Phone;

constexpr const char* kCode = "5R8W3KDCHN6V2J9E";
// The same code as kCode in lower case, with dashes and outer spaces. Pairing with it shows that
// Pair normalizes what a user types before the relay looks it up.
constexpr const char* kTyped = " 5r8w-3kdc-hn6v-2j9e ";
constexpr const char* kMismatch =
    "the phone's identity didn't match this code; pairing was cancelled for safety. Generate a "
    "new code and try again";

class PairingTest : public testing::ServiceTest {
 protected:
  /** The phone shows kCode; the relay derives the lookup value and the app MAC from it, so the
   *  test's bytes come from code independent of the server's. */
  void registerPhone(const Phone& phone, std::string extraMember = {}) {
    std::string body =
        jsonObject({{"app_key", phone.key}, {"app_name", phone.name}, {"code", kCode}});
    // Cuts the closing brace off and puts it back after the extra member, so {"code":"X"} with
    // "app_mac":"" becomes {"code":"X","app_mac":""}. The member has to come as raw JSON text.
    if (!extraMember.empty()) body = body.substr(0, body.size() - 1) + "," + extraMember + "}";
    Json answer = relayPost("phone/register", body);
    ASSERT_EQ(answer["ok"], true) << body;
  }

  Json relayPairings() { return relayPost("debug/pairings", "{}")["pairings"]; }
};

TEST_F(PairingTest, PairsWithThePhoneThatKnowsTheCode) {
  makeService();
  Phone phone("Anna's \"Pixel\"");
  registerPhone(phone);
  LogCapture log;

  auto paired = svc->Pair(Context(), kTyped);
  ASSERT_TRUE(paired.ok()) << paired.error().message;
  EXPECT_EQ(paired.value(), phone.name);
  EXPECT_EQ(log.count(R"(Paired with "Anna's \"Pixel\"")"), 1);

  // Memory and file are compared with the same expectations, so a pairing that was not saved fails
  // here just like one that was not taken into memory.
  for (const auto& apps : {memoryApps(), savedApps()}) {
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].Key, phone.key);
    EXPECT_EQ(apps[0].Name, phone.name);
  }
  // Only the server's calls are listed; the phone's registration went to the same relay and does
  // not appear.
  EXPECT_EQ(relayCalls(), std::vector<std::string>{"pair/join"});
  // The relay checked the server's MAC against the code with its own code.
  Json pairings = relayPairings();
  ASSERT_EQ(pairings.size(), 1u);
  EXPECT_EQ(pairings[0]["server_mac_ok"], true);
  EXPECT_EQ(pairings[0]["server_name"], "Den");
  EXPECT_EQ(pairings[0]["app_key"], phone.key);
}

TEST_F(PairingTest, PairingTheSamePhoneTwiceKeepsTheFirstEntry) {
  makeService();
  Phone phone("First name");
  registerPhone(phone);
  ASSERT_TRUE(svc->Pair(Context(), kTyped).ok());
  const PairedApp first = memoryApps().at(0);

  // The key pair stays the same and only the name changes, so the server meets a key it already
  // holds. The answer and the log use the new name, while the stored entry keeps its old name and
  // pairing time.
  phone.name = "Second name";
  registerPhone(phone);
  std::filesystem::remove(configPath());  // shows that the file is written again
  LogCapture log;
  auto again = svc->Pair(Context(), kCode);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value(), "Second name");
  EXPECT_EQ(log.count(R"(Paired with "Second name")"), 1);

  for (const auto& apps : {memoryApps(), savedApps()}) {
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].Name, "First name");
    EXPECT_EQ(apps[0].PairedAt, first.PairedAt);
  }
}

TEST_F(PairingTest, AWrongAppMacCancelsThePairing) {
  const std::string rightMac = hmacB64(pairMacKey(kCode), appMacText("", ""));
  struct Case {
    std::string what;
    std::string extra;  // member added to the phone's registration
  };
  // Each extra member overrides one thing in an otherwise valid registration, so the join itself
  // succeeds and the server has to notice the mismatch in the answer.
  const Case cases[] = {
      {"a MAC wrong by one character", "\"app_mac\":\"" + rightMac.substr(0, 43) + "A\""},
      {"an empty MAC", R"("app_mac":"")"},
      {"a MAC over another name", R"("mac_name":"Someone else")"},
  };
  makeService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone phone("Mallory");
    registerPhone(phone, c.extra);
    // One relay serves all the cases and its list of calls keeps growing, so each case looks just
    // at the calls after this count.
    const std::size_t callsBefore = relayCalls().size();

    auto paired = svc->Pair(Context(), kCode);
    ASSERT_FALSE(paired.ok());
    EXPECT_EQ(paired.error().message, kMismatch);
    EXPECT_TRUE(memoryApps().empty());

    const std::vector<std::string> calls = relayCalls();
    // The join has already made a pairing on the relay when the server finds the mismatch. The
    // unpair that follows takes it back, which is why the relay's list is empty below.
    ASSERT_EQ(calls.size(), callsBefore + 2);
    EXPECT_EQ(calls[callsBefore], "pair/join");
    EXPECT_EQ(calls[callsBefore + 1], "unpair");
    EXPECT_EQ(relayCall(callsBefore + 1)["body"], jsonObject({{"app_key", phone.key}}));
    EXPECT_TRUE(relayPairings().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(configPath()));  // nothing was saved
}

TEST_F(PairingTest, FailuresBeforeAnyRelayCall) {
  struct Case {
    std::string code;
    bool relaySet;
    std::string message;
  };
  // The second case has both a bad code and no relay address, and expects the message about the
  // code: the code is checked before the address. The third has 12 characters without its dashes,
  // against the 16 of kCode.
  const Case cases[] = {
      {"U000-0000-0000-0000", true, kCodeCharacterMessage},
      {"U000-0000-0000-0000", false, kCodeCharacterMessage},
      {"5R8W-3KDC-HN6V", true, kCodeLengthMessage},
      {kCode, false, "set the relay address first (Advanced)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // An absent address means the development relay in makeService, so having no relay takes an
    // explicit empty string.
    makeService({}, c.relaySet ? std::nullopt : std::optional<std::string>(""));
    auto paired = svc->Pair(Context(), c.code);
    ASSERT_FALSE(paired.ok());
    EXPECT_EQ(paired.error().message, c.message);
  }
  EXPECT_TRUE(relayCalls().empty());
}

TEST_F(PairingTest, TheRelaysOwnRefusalIsPassedOn) {
  makeService();
  auto paired = svc->Pair(Context(), kCode);  // no phone shows this code
  ASSERT_FALSE(paired.ok());
  EXPECT_EQ(paired.error().message, "no phone shows this code; check it or make a new one");
  EXPECT_TRUE(memoryApps().empty());
}

TEST_F(PairingTest, UnpairRemovesTheAppHereAndOnTheRelay) {
  Phone phone("Anna"), other("Ben");
  makeService({{phone.key, phone.name, ZonedTime::nowLocal()},
               {other.key, other.name, ZonedTime::nowLocal()}});
  pairOnRelay(phone);
  pairOnRelay(other);

  ASSERT_TRUE(svc->Unpair(Context(), phone.key).ok());
  for (const auto& apps : {memoryApps(), savedApps()}) {
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].Key, other.key);
  }
  EXPECT_EQ(relayCalls(), std::vector<std::string>{"unpair"});
  EXPECT_EQ(relayCall(0)["body"], jsonObject({{"app_key", phone.key}}));
  Json pairings = relayPairings();
  ASSERT_EQ(pairings.size(), 1u);
  EXPECT_EQ(pairings[0]["app_key"], other.key);

  // A key that isn't paired here: the file is still saved and the relay still told.
  std::filesystem::remove(configPath());
  // The file was removed just before, so reading one entry back proves that this call wrote it,
  // although no pairing changed.
  ASSERT_TRUE(svc->Unpair(Context(), "not-a-paired-key").ok());
  EXPECT_EQ(savedApps().size(), 1u);
  EXPECT_EQ(relayCalls().size(), 2u);
}

TEST_F(PairingTest, UnpairWithoutARelayOrWithAFailingOne) {
  Phone phone("Anna");
  makeService({{phone.key, phone.name, ZonedTime::nowLocal()}}, std::string(""));
  ASSERT_TRUE(svc->Unpair(Context(), phone.key).ok());
  EXPECT_TRUE(savedApps().empty());
  EXPECT_TRUE(relayCalls().empty());

  // Nothing is expected to listen on port 1 of the local host, so the relay call fails quickly.
  // The local removal must hold even then, and the failure shows up in the log alone.
  makeService({{phone.key, phone.name, ZonedTime::nowLocal()}},
              std::string("http://127.0.0.1:1/lumaro/api"));
  LogCapture log;
  ASSERT_TRUE(svc->Unpair(Context(), phone.key).ok());
  EXPECT_TRUE(memoryApps().empty());
  EXPECT_EQ(log.count("Unpair on relay failed (removed here anyway): Post "
                      "\"http://127.0.0.1:1/lumaro/api/unpair.php\": "),
            1);
}

}  // namespace
}  // namespace lumaro
