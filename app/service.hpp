// The Service: the one central object of the running server. It owns the settings, the identity
// key, the music library, the registry of direct connections and the relay status.
//
// Locking: `mu` guards `cfg` and the three relay status fields. It is never held across a network
// call, nor while a process runs: the start-at-log-on state (systemctl, reg) is read under its own
// locks, at most every few seconds and after each change; nor while the WebRTC stack is asked
// how the phones are connected (Peers::Routes). While holding it, code may take the
// library's lock or the registry lock of Peers, never the other way round. cfgPath, key, library,
// peers and wake are fixed at construction and read without the lock.
//
// The Service's operations are spread over files by concern: construction, settings changes and
// the status snapshot in app/service.cpp; pairing in app/pairing.cpp; the relay loop in
// app/relay_loop.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "base/context.hpp"
#include "base/result.hpp"
#include "library/library.hpp"
#include "library/library_stats.hpp"
#include "peers/webrtc.hpp"

namespace lumaro {

class Library;
class Peers;
class Relay;
struct OfferReply;
struct SignedPayload;

/** A partial settings change: absent fields leave their setting unchanged. */
struct Settings {
  std::optional<std::string> ServerName;
  std::optional<std::string> MusicDir;
  std::optional<std::string> RelayURL;
};

struct RelayStatus {
  bool Configured = false;
  bool Online = false;
  std::string Error;  // left out of the JSON form when empty
  std::int64_t LastOKAgo = 0;
};

struct AutoState {
  bool Supported = true;
  bool Enabled = false;
  /** How the start works here (platform::autostartMethod): "systemd", "xdg-autostart" or
   *  "run-key". Written beside the object, as "autostart_method", so that the object keeps the
   *  form that readers of the status know. */
  std::string Method;
};

struct PairedView {
  std::string Key;
  std::string Name;
  std::string PairedAt;  // YYYY-MM-DD in the stored offset
  /** "directly" or "through TURN" while the phone is connected; empty (left out) otherwise. */
  std::string Connection;
};

/** The status snapshot the setup page shows. */
struct State;

/** Waits of the relay loop; tests shorten them. */
struct RelayTimings {
  std::chrono::milliseconds start{5000};
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds failed{15000};
  std::chrono::milliseconds withMessages{1000};
  std::chrono::milliseconds withoutMessages{3000};
  std::chrono::milliseconds pollDeadline{25000};
};

struct ServiceOptions {
  /** How often the folder watcher looks at the music folder. */
  std::chrono::milliseconds watchInterval{20000};
  /** How the folder watcher learns of changes. */
  ChangeWatchOptions changes;
  RelayTimings relayTimings;
};

class Service {
 public:
  /** Derives the key (failing with the invalid-key message), creates the library, loads its
   *  cache, starts the first scan and the folder watch. */
  static Result<std::unique_ptr<Service>> create(std::filesystem::path cfgPath, Config cfg,
                                                 ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- settings and status (app/service.cpp) ---
  Status UpdateSettings(const Settings& change);
  lumaro::State State();
  /** The server's name, as State() gives it, without building the rest of the status. */
  std::string serverName();
  /** Switches the start at log-on on or off; the status shows the new state at once. */
  Status SetAutostart(bool on);
  void pokeRelay();
  std::string serverID() const;
  std::string publicKeyB64() const;
  /** The ICE servers of a connection: those the relay handed out with its last poll answer,
   *  else those of the settings ("ice_servers", then "stun_servers"), else the built-in STUN
   *  list. */
  std::vector<webrtc::IceServer> iceServers();
  /** Keeps the servers of a poll answer in memory (never in the settings: their credentials
   *  are short-lived secrets); none when the relay handed out none. */
  void setRelayIceServers(std::optional<std::vector<webrtc::IceServer>> servers);
  /** A relay client for the current relay address, or none when the address is empty. */
  std::unique_ptr<Relay> relay();

  // --- pairing (app/pairing.cpp) ---
  Result<std::string> Pair(const Context& ctx, const std::string& code);
  Status Unpair(const Context& ctx, const std::string& appKey);

  // --- relay loop (app/relay_loop.cpp) ---
  void runRelay(const Context& shutdown);
  void setRelayState(bool online, const std::string& error, bool contact);
  void syncPairedApps(const std::optional<std::vector<std::string>>& pairedApps);
  void handleMessage(const Context& ctx, const Relay& relay, const std::string& from,
                     const std::string& session, const std::string& payload);
  /** Signs `reply` and sends it to the app through the relay; failures are log lines. */
  void sendSigned(const Context& ctx, const Relay& client, const std::string& appKey,
                  const std::string& appName, const std::string& session, const OfferReply& reply);

  // --- fixed after construction, read without the lock ---
  const std::filesystem::path& configPath() const { return cfgPath; }
  /** The 64-byte Ed25519 private key. */
  const std::string& privateKey() const { return key; }
  Library& library() { return *library_; }
  Peers& peers() { return *peers_; }

  /** Runs `fn` with the settings under the service lock. */
  template <typename Fn>
  auto withConfig(Fn&& fn) {
    std::lock_guard lock(mu);
    return fn(static_cast<const Config&>(cfg));
  }

 private:
  Service(std::filesystem::path path, Config config, std::string privateKey,
          ServiceOptions options);

  mutable std::mutex mu;
  const std::filesystem::path cfgPath;
  Config cfg;             // guarded by mu
  const std::string key;  // 64-byte Ed25519 private key
  std::unique_ptr<Library> library_;
  std::unique_ptr<Peers> peers_;
  bool relayOnline = false;                      // guarded by mu
  std::string relayError;                        // guarded by mu
  std::optional<Clock::time_point> lastContact;  // guarded by mu
  /** The ICE servers of the relay's last poll answer; cleared when the relay address changes. */
  std::optional<std::vector<webrtc::IceServer>> relayIceServers;  // guarded by mu
  WakeSignal wake;
  const ServiceOptions options_;

  /** The start-at-log-on state, read again when older than kAutostartFresh or changed. */
  AutoState autostart();
  /** Held while the state is read or changed, so that one process runs at a time and the
   *  others use its result; never held with `mu`. */
  std::mutex autostartRunMu;
  mutable std::mutex autostartMu;
  AutoState autostartState;                          // guarded by autostartMu
  std::optional<Clock::time_point> autostartReadAt;  // guarded by autostartMu; none: stale
};

/** How long a reading of the start-at-log-on state is shown before it is read again. */
inline constexpr std::chrono::seconds kAutostartFresh{5};

/** Whole seconds from `from` to `now`, the fraction dropped (59.9 s gives 59). */
std::int64_t wholeSecondsBetween(Clock::time_point from, Clock::time_point now);

struct State {
  std::string Version;
  std::string ServerName;
  std::string ServerID;
  std::string MusicDir;
  std::string RelayURL;
  RelayStatus Relay;
  std::optional<std::vector<PairedView>> Paired;  // null when there are none
  LibraryStats Library;
  AutoState Autostart;
  std::string ConfigDir;
  std::int64_t Direct = 0;

  std::string toJson() const;
};

}  // namespace lumaro
