// The STUN and TURN servers the relay hands out: the TURN REST password, the answer member and
// the options that configure them.
#include <gtest/gtest.h>

#include "base/json_reader.hpp"
#include "relay/identity.hpp"
#include "relayd/ice_servers.hpp"
#include "relayd/options.hpp"

namespace lumaro::relayd {
namespace {

// The secret is the HMAC key and the user name is the message. Published vectors check the
// function against an outside reference and not against itself.
TEST(TurnPassword, IsTheBase64OfHmacSha1OfTheUserName) {
  // RFC 2202's test cases 2 and 3 of HMAC-SHA1, as base64.
  const std::string digest2 =
      "\xef\xfc\xdf\x6a\xe5\xeb\x2f\xa2\xd2\x74\x16\xd5\xf1\x84\xdf\x9c\x25\x9a\x7c\x79";
  EXPECT_EQ(turnPassword("Jefe", "what do ya want for nothing?"), base64Standard(digest2));
  const std::string digest3 =
      "\x12\x5d\x73\x42\xb9\xac\x11\xcd\x91\xa3\x9a\xf4\x8a\xa1\x7b\x4f\x63\xf1\x75\xd3";
  EXPECT_EQ(turnPassword(std::string(20, '\xaa'), std::string(50, '\xdd')),
            base64Standard(digest3));
}

// writeIceServers adds a member to an object that is already open, so the braces are supplied
// here. Parsing the text again also shows that the output is valid JSON, with or without the
// member.
Json written(const IceSettings& settings, std::string_view key, std::int64_t now) {
  JsonWriter json;
  json.beginObject();
  writeIceServers(json, settings, key, now);
  json.endObject();
  auto parsed = parseJson(json.take());
  EXPECT_TRUE(parsed.ok());
  return parsed ? parsed.value() : Json();
}

TEST(IceServers, StunAndTurnEntriesWithAUserNameThatExpires) {
  IceSettings settings;
  settings.stunUrls = {"stun:a.example:3478", "stun:b.example:19302"};
  settings.turnUrls = {"turn:t.example:3478?transport=udp"};
  settings.turnSecret = "north-wind";
  settings.credentialSeconds = 3600;
  const Json answer = written(settings, "KEY+/=", 1'700'000'000);
  const Json& list = answer["ice_servers"];
  ASSERT_EQ(list.size(), 2u) << answer.dump();
  EXPECT_EQ(list[0], Json({{"urls", {"stun:a.example:3478", "stun:b.example:19302"}}}));
  EXPECT_EQ(list[1]["urls"], Json::array({"turn:t.example:3478?transport=udp"}));
  // The name is the expiry and the requester's key: 1700000000 + 3600 gives 1700003600. The
  // password covers the whole name, so changing the expiry or the key would need another password.
  EXPECT_EQ(list[1]["username"], "1700003600:KEY+/=");
  EXPECT_EQ(list[1]["credential"], turnPassword("north-wind", "1700003600:KEY+/="));
  // Another requester, another moment: other credentials.
  const Json other = written(settings, "OTHER", 1'700'000'100)["ice_servers"][1];
  EXPECT_EQ(other["username"], "1700003700:OTHER");
  EXPECT_NE(other["credential"], list[1]["credential"]);
}

TEST(IceServers, EachKindAloneAndNoneAtAll) {
  IceSettings stunOnly;
  stunOnly.stunUrls = {"stun:a.example"};
  // A STUN entry has only urls; no user name or credential may appear in it.
  EXPECT_EQ(written(stunOnly, "K", 1)["ice_servers"],
            Json::array({{{"urls", {"stun:a.example"}}}}));
  IceSettings turnOnly;
  turnOnly.turnUrls = {"turn:t.example"};
  turnOnly.turnSecret = "s";
  const Json list = written(turnOnly, "K", 1)["ice_servers"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].contains("credential"));
  // Nothing configured: the member is left out, and servers keep their own list.
  EXPECT_FALSE(written(IceSettings{}, "K", 1).contains("ice_servers"));
}

TEST(IceServers, UrlsOfEachKind) {
  struct Case {
    const char* url;
    bool stun;
    bool turn;
  };
  // The scheme decides the kind, and no URL may count as both. A host is required, so "stun:" and
  // "stun::3478" fail although their scheme is right.
  const Case cases[] = {
      {"stun:stun.example.net:3478", true, false},
      {"stuns:stun.example.net", true, false},
      {"turn:198.51.100.7:3478?transport=udp", false, true},
      {"turns:turn.example.net:5349", false, true},
      {"turn:user:secret@turn.example.net", false, false},  // credentials never in a URL
      {"stun:", false, false},
      {"stun::3478", false, false},
      {"http://turn.example.net", false, false},
      {"", false, false},
      {"stun:a b", false, false},
  };
  for (const Case& c : cases) {
    // The second argument selects the kind: false asks for STUN, true for TURN.
    EXPECT_EQ(isIceUrl(c.url, false), c.stun) << c.url;
    EXPECT_EQ(isIceUrl(c.url, true), c.turn) << c.url;
  }
}

TEST(IceServerOptions, AreReadFromTheCommandLine) {
  // Covers both spellings, "-stun value" and "-stun=value". Commas split a value, and a repeated
  // option adds to the list, so two -stun options give three URLs in the order written.
  auto line =
      parseRelayCommandLine({"-stun", "stun:a.example:3478,stun:b.example", "-stun=stun:c", "-turn",
                             "turn:t.example:3478?transport=udp", "-turn-secret-file",
                             "/etc/secret", "-turn-credential-lifetime=600"});
  ASSERT_TRUE(line.options) << line.message;
  EXPECT_EQ(line.options->stun,
            (std::vector<std::string>{"stun:a.example:3478", "stun:b.example", "stun:c"}));
  EXPECT_EQ(line.options->turn, (std::vector<std::string>{"turn:t.example:3478?transport=udp"}));
  EXPECT_EQ(line.options->turnSecretFile, "/etc/secret");
  EXPECT_EQ(line.options->turnCredentialSeconds, 600);

  // Each row breaks one rule. The fourth supplies a secret file, so only the credentials inside
  // its URL can be the reason, and the fifth has an empty item between two commas. Rows need at
  // least two words, since the failure message prints args[0] and args[1].
  const std::vector<std::vector<std::string>> refused = {
      {"-turn", "turn:t.example"},           // no secret
      {"-turn-secret-file", "/etc/secret"},  // no server
      {"-stun", "turn:t.example"},           // wrong kind
      {"-turn", "turn:u:p@t.example", "-turn-secret-file", "/s"},
      {"-stun", "stun:a,,stun:b"},
      {"-turn-credential-lifetime", "5"},
  };
  for (const auto& args : refused) {
    auto refusedLine = parseRelayCommandLine(args);
    EXPECT_FALSE(refusedLine.options) << args[0] << " " << args[1];
    // A refused command line carries the exit status for the process, 2, in place of options.
    EXPECT_EQ(refusedLine.exitCode, 2);
  }
}

}  // namespace
}  // namespace lumaro::relayd
