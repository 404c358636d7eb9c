/*
 * Reads, completes and writes the settings record. On loading, the file's bytes are made valid
 * UTF-8, decodeConfig lays the JSON fields over a default Config, empty settings get their
 * defaults, and the outcome of toJson is written back if something was filled in. The stored
 * identity is only a seed; key() checks it and derives the signing key from it on each call.
 * readIceServerList also reads the server lists that arrive in the relay's poll answers.
 */
#include "app/config.hpp"

#include <sodium.h>

#include "app/build_config.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/path_text.hpp"
#include "base/platform/files.hpp"
#include "base/platform/process.hpp"
#include "base/text.hpp"

namespace lumaro {

namespace fs = std::filesystem;

namespace {

// The encoded length counts the closing NUL that sodium writes, so the last byte is cut off again.
// A 32-byte seed needs 45 bytes here and leaves 44 characters, the last one '=' padding.
std::string base64Standard(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// The error_code overload makes a missing or unreadable path count as "not a folder" instead of
// throwing.
bool isFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

fs::path configDir() {
  const fs::path base = platform::userConfigDir();
  if (base.empty()) return ".";
  return base / "LumaroServer";
}

std::string defaultServerName() {
  std::string name = cleanName(platform::hostName());
  return name.empty() ? "My Music PC" : name;
}

std::string defaultMusicDir() {
  const fs::path home = platform::homeDir();
  if (home.empty()) return {};
  for (const char* name : {"Music", "music"}) {
    if (isFolder(home / name)) return pathText(home / name);
  }
  return {};
}

// Works on code points, so the limit counts characters and can't cut a UTF-8 sequence in half.
// Control characters go before the trimming, so that a space behind one is still at the edge: a
// control character followed by " Den" becomes "Den". A tab between two words is dropped, not
// turned into a space.
std::string cleanName(std::string_view text) {
  std::u32string kept;
  for (char32_t c : decodeUtf8(text)) {
    if (c < 0x20 || c == 0x7F) continue;
    kept.push_back(c);
  }
  std::u32string trimmed = trimSpace(kept);
  // The cut can leave a space at the new end: with 59 letters, a space and more text, the second
  // trim leaves the 59 letters.
  if (trimmed.size() > 60) trimmed = trimSpace(std::u32string_view(trimmed).substr(0, 60));
  return encodeUtf8(trimmed);
}

Result<std::string> Config::key() const {
  unsigned char seed[crypto_sign_SEEDBYTES + 1];
  std::size_t length = 0;
  // With no ignored characters and no end pointer given, sodium refuses white space and trailing
  // text. A well-formed text can still hold too few bytes, or 33 in this buffer, so the length is
  // checked as well.
  if (sodium_base642bin(seed, sizeof seed, PrivateKey.data(), PrivateKey.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != crypto_sign_SEEDBYTES) {
    return Error(kInvalidKeyMessage);
  }
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  // The derivation is deterministic: the same seed gives the same identity after every start.
  // Sodium's secret key is the seed followed by the public key, hence 64 bytes from a 32-byte
  // seed.
  crypto_sign_seed_keypair(publicKey, secretKey, seed);
  std::string key(reinterpret_cast<const char*>(secretKey), sizeof secretKey);
  // A compiler may drop a plain memset on memory that is not read again; sodium_memzero is made to
  // survive that.
  sodium_memzero(secretKey, sizeof secretKey);
  sodium_memzero(seed, sizeof seed);
  return key;
}

bool Config::isPaired(std::string_view appKey) const {
  for (const PairedApp& app : PairedApps) {
    if (app.Key == appKey) return true;
  }
  return false;
}

std::string Config::toJson() const {
  JsonWriter w(2);
  w.beginObject()
      .member("server_name", ServerName)
      .member("music_dir", MusicDir)
      .member("relay_url", RelayURL)
      .member("private_key", PrivateKey)
      .key("paired_apps");
  // Both forms survive a round trip: decodeConfig leaves PairedAppsNull true on null and clears it
  // on [].
  if (PairedApps.empty() && PairedAppsNull) {
    w.nullValue();
  } else {
    w.beginArray();
    for (const PairedApp& app : PairedApps) {
      w.beginObject()
          .member("key", app.Key)
          .member("name", app.Name)
          .member("paired_at", app.PairedAt.rfc3339())
          .endObject();
    }
    w.endArray();
  }
  if (StunServers) {
    w.key("stun_servers").beginArray();
    for (const std::string& url : *StunServers)
      w.value(url);
    w.endArray();
  }
  if (IceServers) {
    w.key("ice_servers").beginArray();
    for (const webrtc::IceServer& server : *IceServers) {
      w.beginObject().key("urls").beginArray();
      for (const std::string& url : server.urls)
        w.value(url);
      w.endArray();
      if (!server.username.empty()) w.member("username", server.username);
      if (!server.credential.empty()) w.member("credential", server.credential);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
  return w.take();
}

// The list is built aside and handed over at the end, so `out` keeps its old content on failure.
// One unreadable entry fails the whole list.
Status readIceServerList(const Json& list, std::vector<webrtc::IceServer>& out) {
  if (!list.is_array()) return Status::failure("the ICE server list is not a list");
  std::vector<webrtc::IceServer> servers;
  for (const Json& item : list) {
    if (!item.is_object()) return Status::failure("an ICE server is not an object");
    webrtc::IceServer server;
    JsonFields fields(item);
    fields.text("username", server.username).text("credential", server.credential);
    if (!fields.ok()) return fields.status();
    if (const Json* urls = fields.find("urls"); urls && urls->is_string()) {
      server.urls.push_back(urls->get<std::string>());
    } else if (urls && urls->is_array()) {
      for (const Json& url : *urls) {
        if (!url.is_string()) return Status::failure("an ICE server URL is not a text");
        server.urls.push_back(url.get<std::string>());
      }
    } else if (urls && !urls->is_null()) {
      return Status::failure("an ICE server's \"urls\" is neither a text nor a list");
    }
    // Empty texts go first, so that an entry whose URLs are all empty counts as one without a URL
    // and is left out.
    std::erase(server.urls, std::string());
    if (!server.urls.empty()) servers.push_back(std::move(server));
  }
  out = std::move(servers);
  return Status();
}

Status Config::save(const fs::path& path) const {
  if (Status made = platform::createPrivateDirectories(path.parent_path()); !made) return made;
  return platform::writeFileAtomically(path, toJson());
}

// Fields are written into `cfg` as they are read, so a failure can leave it partly filled;
// loadConfig then discards it. Paired apps are appended, so `cfg` must start with an empty list.
Status decodeConfig(std::string_view text, Config& cfg) {
  auto parsed = parseJson(text);
  if (!parsed) return parsed.status();
  const Json& doc = parsed.value();
  JsonFields fields(doc);
  fields.text("server_name", cfg.ServerName)
      .text("music_dir", cfg.MusicDir)
      .text("relay_url", cfg.RelayURL)
      .text("private_key", cfg.PrivateKey)
      .textList("stun_servers", cfg.StunServers);
  if (const Json* ice = fields.find("ice_servers"); ice != nullptr && !ice->is_null()) {
    std::vector<webrtc::IceServer> servers;
    if (Status read = readIceServerList(*ice, servers); !read) {
      // The failure is recorded in `fields` and comes out with the final status; the record's
      // IceServers stays as it was.
      fields.fail("json: cannot read \"ice_servers\": " + read.message());
    } else {
      cfg.IceServers = std::move(servers);
    }
  }
  if (const Json* apps = fields.find("paired_apps"); apps != nullptr && !apps->is_null()) {
    if (!apps->is_array()) {
      fields.fail("json: cannot read \"paired_apps\": expected a list");
    } else {
      cfg.PairedAppsNull = false;
      for (const Json& item : *apps) {
        PairedApp app;
        JsonFields appFields(item);
        std::string pairedAt;
        appFields.text("key", app.Key).text("name", app.Name).text("paired_at", pairedAt);
        if (!appFields.ok()) return appFields.status();
        // A missing or empty time leaves PairedAt at its default, while a time that can't be
        // parsed fails the whole file.
        if (!pairedAt.empty()) {
          auto time = ZonedTime::parseRfc3339(pairedAt);
          if (!time) return time.status();
          app.PairedAt = time.value();
        }
        cfg.PairedApps.push_back(std::move(app));
      }
    }
  }
  return fields.status();
}

Result<Config> loadConfig(const fs::path& path) {
  Config cfg;
  auto content = platform::readWholeFile(path);
  // Only a missing file may count as empty settings. Going on after another read error would fill
  // in a new private key and save over the existing file, losing the identity and the pairings.
  if (!content && content.error().kind != "not_found") return content.error();
  if (content) {
    // An editor that saved the file in a legacy code page leaves bytes that are not UTF-8, which
    // the JSON reader refuses: each reads as U+FFFD instead, and the next save writes UTF-8.
    std::string text = std::move(content).value();
    if (const std::size_t replaced = replaceInvalidUtf8(text); replaced > 0) {
      logf("Settings {}: {} sequences of bytes that are not UTF-8 read as U+FFFD", pathText(path),
           replaced);
    }
    if (Status decoded = decodeConfig(text, cfg); !decoded) return decoded.error();
  }

  bool changed = false;
  if (cfg.ServerName.empty()) {
    cfg.ServerName = defaultServerName();
    changed = true;
  }
  if (cfg.MusicDir.empty()) {
    cfg.MusicDir = defaultMusicDir();
    changed = true;
  }
  if (cfg.RelayURL.empty() && build::kDefaultRelayUrl[0] != '\0') {
    cfg.RelayURL = build::kDefaultRelayUrl;
    changed = true;
  }
  if (cfg.PrivateKey.empty()) {
    // Sodium must be initialised before its random source is used. It returns 1 when that was done
    // already, so only a negative value is a failure.
    if (sodium_init() < 0) return Error("the secure random source is not available");
    unsigned char seed[crypto_sign_SEEDBYTES];
    randombytes_buf(seed, sizeof seed);
    cfg.PrivateKey = base64Standard(seed, sizeof seed);
    sodium_memzero(seed, sizeof seed);
    changed = true;
  }
  // A key that can't be used stops start-up later with a message that tells the user to delete
  // the file; leave the file exactly as the user has it until then.
  if (changed && cfg.key().ok()) {
    // A failed save fails the load: running on with a new key that was not stored would give the
    // server a different identity at the next start.
    if (Status saved = cfg.save(path); !saved) return saved.error();
  }
  return cfg;
}

}  // namespace lumaro
