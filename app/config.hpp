// The settings file "config.json": the settings record, where it lives, how it is read with
// defaults filled in and how it is written. Exactly one Config exists while the server runs; the
// Service owns it and reads or changes it only under its lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "base/result.hpp"
#include "base/zoned_time.hpp"
#include "peers/webrtc.hpp"

namespace lumaro {

/** One phone app paired with this server. */
struct PairedApp {
  std::string Key;   // the app's public key text, as the relay delivered it; identifies the app
  std::string Name;  // the app's display name at pairing
  ZonedTime PairedAt;
};

struct Config {
  std::string ServerName;
  std::string MusicDir;
  std::string RelayURL;
  std::string PrivateKey;  // 32-byte identity seed, standard base64 with padding
  std::vector<PairedApp> PairedApps;
  /** True while the list has never held an entry: it is then written as null, not []. */
  bool PairedAppsNull = true;
  /** STUN servers for direct connections; only written when set. Absent means the built-in
   *  servers, an empty list means none. */
  std::optional<std::vector<std::string>> StunServers;
  /** STUN and TURN servers with their credentials ("ice_servers"), for a TURN server of one's
   *  own; only written when set. When set it is used instead of "stun_servers". A relay that
   *  hands out servers overrides both while it is reached. */
  std::optional<std::vector<webrtc::IceServer>> IceServers;

  /** The 64-byte Ed25519 private key derived from PrivateKey, or the invalid-key failure. */
  Result<std::string> key() const;
  bool isPaired(std::string_view appKey) const;
  /** Writes the file safely (see writeFileAtomically), creating its folder. */
  Status save(const std::filesystem::path& path) const;
  /** The JSON text of the file. */
  std::string toJson() const;
};

inline constexpr const char* kInvalidKeyMessage =
    "config has an invalid private key; delete config.json to create a new one";

/** The user settings folder (…/LumaroServer), or "." when the system can't tell. */
std::filesystem::path configDir();
/** The host name cleaned with cleanName; "My Music PC" when there is none. */
std::string defaultServerName();
/** ~/Music or ~/music, whichever is a folder first; empty when neither is. */
std::string defaultMusicDir();

/** Reads a list of ICE servers in the form browsers take: objects with "urls" (a text or a
 *  list of texts) and, for TURN, "username" and "credential". Entries without a URL are left
 *  out; an error for anything of another type. */
Status readIceServerList(const Json& list, std::vector<webrtc::IceServer>& out);

/** Reads the JSON text of a settings file into `cfg`; an error for text that isn't one. */
Status decodeConfig(std::string_view text, Config& cfg);

/** Reads the settings file (a missing file is an empty one), fills in the defaults and saves the
 *  file again when a default was filled in. */
Result<Config> loadConfig(const std::filesystem::path& path);

/** The display-name rule: invalid UTF-8 becomes U+FFFD, control characters are dropped, white
 *  space is trimmed, and at most 60 characters are kept (then trimmed again). */
std::string cleanName(std::string_view text);

}  // namespace lumaro
