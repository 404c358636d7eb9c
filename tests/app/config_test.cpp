/*
 * Checks how settings are created, read, repaired and saved, and the name and time rules they use.
 * Most tests write a config.json into a temporary folder, load it, and compare both the resulting
 * Config and the bytes on disk, because a load may itself write the file when a field is missing.
 * The home folder is redirected before each ConfigTest, so defaults derived from it point into a
 * temporary folder too. Key and list errors are also tested directly on a Config, without a file.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class ConfigTest : public ::testing::Test {
 protected:
  // Must run before the first loadConfig of a test: the default music folder is looked for below
  // this home, not below the home of whoever runs the tests.
  void SetUp() override { testing::setHomeFolder(home_.path()); }
  TempDir home_;
  TempDir dir_;
};

TEST_F(ConfigTest, FirstStartWritesDefaults) {
  // The folder has to exist before the load, which picks it as the default MusicDir.
  std::filesystem::create_directory(home_ / "Music");
  const auto path = dir_ / "sub" / "config.json";
  auto cfg = loadConfig(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_FALSE(cfg.value().ServerName.empty());
  EXPECT_EQ(cfg.value().MusicDir, (home_ / "Music").string());
  // 32 key bytes take 44 characters in base64: 43 that carry data and one "=" of padding.
  EXPECT_EQ(cfg.value().PrivateKey.size(), 44u);
  EXPECT_TRUE(cfg.value().key().ok());

  const std::string text = readFile(path);
  const Json doc = parseJson(text).value();
  // A first start writes null, not an empty list; a Config with PairedAppsNull set to false writes
  // [] instead.
  EXPECT_TRUE(doc["paired_apps"].is_null());
  EXPECT_EQ(doc["private_key"], cfg.value().PrivateKey);
  // These 19 characters fix the layout: a line break after the brace, two spaces of indent, and
  // server_name as the first field.
  EXPECT_EQ(text.substr(0, 19), "{\n  \"server_name\": ");
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ConfigTest, FirstStartKeepsTheSettingsToTheUser) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no permission bits: the settings folder under %AppData% is the "
                  "user's own through the profile's access list";
#endif
  const auto path = dir_ / "sub" / "config.json";
  ASSERT_TRUE(loadConfig(path).ok());
  namespace fs = std::filesystem;
  // The mask keeps only the nine rwx bits, so a set-group-ID bit inherited from the parent folder
  // can't fail the comparison. Expected are 0600 for the file and 0700 for the folder that the
  // load created.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ConfigTest, KeepsTheKeyAndFillsOtherFields) {
  const auto path = dir_ / "config.json";
  const std::string key = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
  // Three things at once: a field name in capitals is still recognised, an empty server_name
  // counts as missing, and an unknown field doesn't stop the load. The filled-in name causes a
  // save, which writes the key under its lowercase name.
  writeFile(path, R"({"PRIVATE_KEY":")" + key + R"(","server_name":"","extra":5})");
  auto cfg = loadConfig(path);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.value().PrivateKey, key);
  EXPECT_FALSE(cfg.value().ServerName.empty());
  EXPECT_EQ(parseJson(readFile(path)).value()["private_key"], key);
}

TEST_F(ConfigTest, UnreadableDocumentsStopAndAreLeftUntouched) {
  // An existing but empty file is an error, not a first start. Otherwise a damaged file would be
  // replaced by defaults with a new key, and the old key and pairings would be lost.
  for (const std::string bad : {"", "{", R"({"server_name":5})", R"({"paired_apps":{}})"}) {
    const auto path = dir_ / "config.json";
    writeFile(path, bad);
    auto cfg = loadConfig(path);
    EXPECT_FALSE(cfg.ok()) << bad;
    EXPECT_EQ(readFile(path), bad);
  }
}

TEST_F(ConfigTest, InvalidKeysAreRefused) {
  const std::string cases[] = {
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",   // 43 characters, no padding
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",  // 31 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",  // 33 bytes
      "not base64 at all!",
  };
  for (const auto& key : cases) {
    Config cfg;
    cfg.PrivateKey = key;
    auto derived = cfg.key();
    ASSERT_FALSE(derived.ok()) << key;
    EXPECT_EQ(derived.error().message, kInvalidKeyMessage);
  }
}

TEST_F(ConfigTest, SaveRoundTripsPairedAppsAndReplacesLeftovers) {
  const auto path = dir_ / "config.json";
  writeFile(dir_ / "config.json.tmp", "left over from a crash");
  Config cfg;
  cfg.ServerName = "Den";
  cfg.MusicDir = "/music";
  cfg.RelayURL = "https://r.example/lumaro/api";
  cfg.PrivateKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
  // With no apps in the list, this flag decides between [] and null in the saved file.
  cfg.PairedAppsNull = false;
  ASSERT_TRUE(cfg.save(path).ok());
  EXPECT_NE(readFile(path).find("\"paired_apps\": []"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json.tmp"));

  // The fields are Unix seconds, nanoseconds and the zone offset in seconds. 1741971909 is
  // 17:05:09 UTC, so 3600 more gives 18:05:09+01:00, and 512300000 ns is written as .5123 without
  // trailing zeros.
  cfg.PairedApps.push_back({"KEY", "Pixel <8>", ZonedTime{1741971909, 512300000, 3600}});
  ASSERT_TRUE(cfg.save(path).ok());
  const std::string text = readFile(path);
  EXPECT_NE(text.find(R"("paired_at": "2025-03-14T18:05:09.5123+01:00")"), std::string::npos);
  EXPECT_NE(text.find(R"("name": "Pixel \u003c8\u003e")"), std::string::npos);
  EXPECT_EQ(text.find("stun_servers"), std::string::npos);

  auto loaded = loadConfig(path);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded.value().PairedApps.size(), 1u);
  EXPECT_EQ(loaded.value().PairedApps[0].PairedAt, (ZonedTime{1741971909, 512300000, 3600}));
  EXPECT_TRUE(loaded.value().isPaired("KEY"));
  EXPECT_FALSE(loaded.value().isPaired("key"));
  EXPECT_EQ(readFile(path), text);  // nothing was missing, so nothing was written
}

// An editor that saves in a legacy code page leaves bytes that are not UTF-8 in the file. Each
// reads as U+FFFD, the rest of the file is kept, and the next save writes UTF-8 again.
TEST_F(ConfigTest, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  const auto path = dir_ / "config.json";
  const std::string key = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
  // The lone byte E9 is not valid UTF-8, but C3 84 is the valid form of U+00C4, so one file shows
  // that only the broken bytes are replaced.
  const std::string file =
      "{\"server_name\": \"Caf\xE9 PC\", \"music_dir\": \"/music/\xC3\x84lbum\","
      " \"relay_url\": \"https://r.example/lumaro/api\", \"private_key\": \"" +
      key +
      "\", \"paired_apps\": [{\"key\": \"KEY\", \"name\": \"Pixel \xFC\","
      " \"paired_at\": \"2025-03-14T18:05:09+01:00\"}], \"stun_servers\": [\"stun:s.example\"]}";
  writeFile(path, file);
  auto cfg = loadConfig(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(cfg.value().ServerName, "Caf\uFFFD PC");
  EXPECT_EQ(cfg.value().MusicDir, "/music/\u00C4lbum");
  EXPECT_EQ(cfg.value().RelayURL, "https://r.example/lumaro/api");
  EXPECT_EQ(cfg.value().PrivateKey, key);
  ASSERT_EQ(cfg.value().PairedApps.size(), 1u);
  EXPECT_EQ(cfg.value().PairedApps[0].Name, "Pixel \uFFFD");
  EXPECT_EQ(cfg.value().StunServers, (std::vector<std::string>{"stun:s.example"}));

  ASSERT_TRUE(cfg.value().save(path).ok());
  const std::string saved = readFile(path);
  EXPECT_TRUE(isValidUtf8(saved));
  auto again = loadConfig(path);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value().toJson(), cfg.value().toJson());
  EXPECT_EQ(readFile(path), saved);  // nothing was missing, so nothing was written
}

// A TURN server of one's own: its credentials sit in fields of their own, never in a URL, and a
// save writes them back as read, next to the older "stun_servers".
TEST_F(ConfigTest, IceServersWithCredentialsAreReadAndWrittenBack) {
  const auto path = dir_ / "config.json";
  writeFile(path, R"({"private_key": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
    "stun_servers": ["stun:old.example"],
    "ice_servers": [{"urls": ["stun:a.example:3478", ""]},
                    {"urls": "turn:t.example:3478?transport=udp", "username": "me",
                     "credential": "p@ss"},
                    {"urls": []}, {"urls": null}]})");
  auto cfg = loadConfig(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  // Four entries become two: the empty URL is dropped from the first, a plain string counts as a
  // list of one, and the entries whose urls are empty or null disappear.
  const std::vector<webrtc::IceServer> expected = {
      {{"stun:a.example:3478"}, "", ""},
      {{"turn:t.example:3478?transport=udp"}, "me", "p@ss"},
  };
  EXPECT_EQ(cfg.value().IceServers, expected);
  EXPECT_EQ(cfg.value().StunServers, std::vector<std::string>{"stun:old.example"});

  ASSERT_TRUE(cfg.value().save(path).ok());
  auto again = loadConfig(path);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value().IceServers, expected);
  EXPECT_EQ(again.value().StunServers, std::vector<std::string>{"stun:old.example"});

  // Without the key nothing is written: the file stays as the user has it.
  Config plain = cfg.value();
  plain.IceServers.reset();
  EXPECT_EQ(plain.toJson().find("ice_servers"), std::string::npos);
}

TEST_F(ConfigTest, IceServersOfTheWrongShapeAreRefused) {
  const char* lists[] = {
      R"("turn:t.example")",
      R"([["stun:a"]])",
      R"([{"urls": 5}])",
      R"([{"urls": ["stun:a", 5]}])",
      R"([{"urls": "turn:t", "credential": 7}])",
  };
  for (const char* list : lists) {
    Config cfg;
    // A refused list must also leave IceServers unset, so a caller can't pick up the entries
    // decoded before the bad one.
    EXPECT_FALSE(decodeConfig(std::string(R"({"ice_servers": )") + list + "}", cfg).ok()) << list;
    EXPECT_FALSE(cfg.IceServers) << list;
  }
}

TEST(CleanName, FollowsTheDisplayNameRule) {
  // Each "é" is two bytes, so this is 140 bytes long and its first 120 bytes are 60 characters:
  // the limit counts characters, not bytes.
  const std::string accented70 = [] {
    std::string s;
    for (int i = 0; i < 70; ++i)
      s += "é";
    return s;
  }();
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  Living\tRoom\n ", "LivingRoom"},
      {accented70, accented70.substr(0, 120)},
      {std::string(59, 'a') + " bcd", std::string(59, 'a')},
      {" \t\r\n \x7f ", ""},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\u00a0Den\u3000", "Den"},
      {"x\u0085y", "x\u0085y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanName(c.in), c.out) << c.in;
}

TEST(ZonedTime, DatesFollowTheStoredOffset) {
  // 01:30 on March 15 at +14:00 is still March 14 in UTC: the stored zone decides the date.
  auto t = ZonedTime::parseRfc3339("2025-03-15T01:30:00+14:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value().date(), "2025-03-15");
  EXPECT_EQ(t.value().rfc3339(), "2025-03-15T01:30:00+14:00");
  // The same instant with offset 0: 01:30 at +14:00 is 11:30 UTC on the day before.
  EXPECT_EQ((ZonedTime{t.value().unixSeconds, 0, 0}).date(), "2025-03-14");
  EXPECT_FALSE(ZonedTime::parseRfc3339("2025-03-15 01:30:00").ok());
  EXPECT_EQ(ZonedTime::parseRfc3339("2025-03-15T01:30:00.120Z").value().rfc3339(),
            "2025-03-15T01:30:00.12Z");
}

}  // namespace
}  // namespace lumaro
