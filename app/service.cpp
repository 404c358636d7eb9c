/*
 * Builds a Service, applies settings changes and assembles the status snapshot with its JSON form.
 * create() sets the order: key, cached library, object, connection registry, then scan and watch.
 * UpdateSettings later changes the settings under mu, saves them, rescans if the folder changed
 * and wakes the relay loop; State() reads the same fields back under mu. What may be slow is read
 * before mu is taken.
 */
#include "app/service.hpp"

#include <sodium.h>

#include "app/build_config.hpp"
#include "app/service_source.hpp"

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/message_text.hpp"
#include "base/path_text.hpp"
#include "base/platform/desktop.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "library/library.hpp"
#include "peers/peers.hpp"
#include "relay/identity.hpp"
#include "relay/relay_client.hpp"

namespace lumaro {

namespace fs = std::filesystem;

namespace {

/** The folder part of a path, "." for a bare file name. */
fs::path folderOf(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string trimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

}  // namespace

// Leaves library_ and peers_ null, and the accessors dereference them unchecked, so create() must
// fill both before it hands the object out.
Service::Service(fs::path path, Config config, std::string privateKey, ServiceOptions options)
    : cfgPath(std::move(path)),
      cfg(std::move(config)),
      key(std::move(privateKey)),
      options_(options) {}

// Defined here because the header only forward-declares Peers, and deleting it through unique_ptr
// needs the complete type.
Service::~Service() = default;

Result<std::unique_ptr<Service>> Service::create(fs::path cfgPath, Config cfg,
                                                 ServiceOptions options) {
  auto key = cfg.key();
  if (!key) return key.error();
  const fs::path cachePath = folderOf(cfgPath) / "library.json";
  auto library = std::make_unique<Library>(cachePath, options.watchInterval, options.changes);
  library->loadCache();
  // Copied now because cfg is moved into the Service by the next statement; cachePath is likewise
  // derived before cfgPath is moved.
  const std::string musicDir = cfg.MusicDir;
  std::unique_ptr<Service> svc(
      new Service(std::move(cfgPath), std::move(cfg), std::move(key).value(), options));
  svc->library_ = std::move(library);
  Service* self = svc.get();
  // Peers reaches back into the Service by plain pointer and reference. That holds because the
  // Service sits on the heap and owns Peers: moving the unique_ptr doesn't move the object.
  svc->peers_ = std::make_unique<Peers>(serviceSource(*svc), [self] { return self->iceServers(); });
  svc->library_->Scan(musicDir);
  svc->library_->watch();
  if (!musicDir.empty()) {
    const LibraryStats stats = svc->library_->Stats();
    if (stats.Watch == kWatchChanges) {
      logf("Music folder {}: watching for changes", musicDir);
    } else if (!stats.WatchNote.empty()) {
      logf("Music folder {}: checking every 20 s ({})", musicDir, stats.WatchNote);
    }
  }
  return svc;
}

// Works down four sources and takes the first that is set. Set but empty counts as set: an empty
// StunServers list gives no servers at all, not the built-in ones. Copies are made under mu;
// parsing and building happen after it is released.
std::vector<webrtc::IceServer> Service::iceServers() {
  std::optional<std::vector<std::string>> configured;
  {
    std::lock_guard lock(mu);
    if (relayIceServers) return *relayIceServers;
    if (cfg.IceServers) return *cfg.IceServers;
    configured = cfg.StunServers;
  }
  if (!configured) return webrtc::parseIceServers(build::kStunServers);
  // The settings file lists URLs one by one; each becomes an entry of its own.
  std::vector<webrtc::IceServer> servers;
  for (const std::string& url : *configured) {
    if (url.empty()) continue;
    webrtc::IceServer server;
    server.urls.push_back(url);
    servers.push_back(std::move(server));
  }
  return servers;
}

void Service::setRelayIceServers(std::optional<std::vector<webrtc::IceServer>> servers) {
  std::lock_guard lock(mu);
  relayIceServers = std::move(servers);
}

Status Service::UpdateSettings(const Settings& change) {
  std::lock_guard lock(mu);
  if (change.ServerName) {
    std::string name = cleanName(*change.ServerName);
    if (name.empty()) return Status::failure("enter a name for this computer");
    cfg.ServerName = std::move(name);
  }
  bool folderChanged = false;
  if (change.MusicDir) {
    // Checked first because the system's path calls stop at a NUL: a name "music\0x" would be
    // tested as "music".
    if (change.MusicDir->find('\0') != std::string::npos) {
      return Status::failure("the folder name contains a NUL character");
    }
    std::string dir = trimSpace(*change.MusicDir);
    // The name is UTF-8: taken as a plain string, Windows would read it in its ANSI code page.
    std::error_code ec;
    // With ec the check doesn't throw; a folder that can't be examined counts as missing.
    if (dir.empty() || !fs::is_directory(pathOfText(dir), ec)) {
      return Status::failure("the folder " + quoteText(dir) + " doesn't exist");
    }
    folderChanged = dir != cfg.MusicDir;
    cfg.MusicDir = std::move(dir);
  }
  if (change.RelayURL) {
    std::string url = trimTrailingSlashes(trimSpace(*change.RelayURL));
    if (!url.empty() && !startsWith(url, "https://") && !startsWith(url, "http://")) {
      return Status::failure("the relay address should start with https://");
    }
    // Another relay's servers and credentials are of no use with this one.
    if (url != cfg.RelayURL) relayIceServers.reset();
    cfg.RelayURL = std::move(url);
    relayOnline = false;
    relayError.clear();
  }
  if (Status saved = cfg.save(cfgPath); !saved) return saved;
  if (folderChanged) library_->Scan(cfg.MusicDir);
  // Poked even if the address is the same. The lock is still held, so a loop that wakes at once
  // can't read the settings until this returns.
  pokeRelay();
  return Status();
}

AutoState Service::autostart() {
  // A reading runs a process (systemctl, reg) that may take long: phones greeting and the page
  // asking for the status must never queue behind it under the service lock, nor start one
  // each.
  std::lock_guard run(autostartRunMu);
  {
    // Checked only once autostartRunMu is held, so callers that queued behind a reading find its
    // result. A reading finished at 10.0 s still serves at 14.9 s; at 15.0 s a new one is made.
    std::lock_guard lock(autostartMu);
    if (autostartReadAt && Clock::now() - *autostartReadAt < kAutostartFresh) {
      return autostartState;
    }
  }
  AutoState read;
  read.Enabled = platform::autostartEnabled();
  read.Method = platform::autostartMethod();
  std::lock_guard lock(autostartMu);
  autostartState = read;
  autostartReadAt = Clock::now();
  return read;
}

Status Service::SetAutostart(bool on) {
  // Waits for a reading in progress, which could otherwise store the old state after the reset
  // below.
  std::lock_guard run(autostartRunMu);
  const Status set = platform::setAutostart(on);
  // Whatever happened, the next status reads the state as it now is.
  std::lock_guard lock(autostartMu);
  autostartReadAt.reset();
  return set;
}

std::string Service::serverName() {
  std::lock_guard lock(mu);
  return cfg.ServerName;
}

lumaro::State Service::State() {
  const AutoState autostartNow = autostart();
  // Asks the WebRTC stack, so not under mu (the stack's callbacks reach the Service).
  const auto routes = peers_->Routes();
  std::lock_guard lock(mu);
  lumaro::State st;
  st.ServerID = serverIDFromKey(publicKeyOf(key));
  st.Library = library_->Stats();
  st.Autostart.Enabled = autostartNow.Enabled;
  st.Autostart.Method = autostartNow.Method;
  st.ConfigDir = pathText(folderOf(cfgPath));
  st.Direct = peers_->Count();
  st.Version = kVersion;
  st.ServerName = cfg.ServerName;
  st.MusicDir = cfg.MusicDir;
  st.RelayURL = cfg.RelayURL;
  st.Relay.Configured = !cfg.RelayURL.empty();
  st.Relay.Online = relayOnline;
  st.Relay.Error = relayError;
  // Until there has been a contact LastOKAgo keeps its 0, the same as for a contact less than a
  // second ago.
  if (lastContact) {
    st.Relay.LastOKAgo = wholeSecondsBetween(*lastContact, Clock::now());
  }
  // With no paired phones the optional stays unset, which toJson writes as null and not as an
  // empty array.
  if (!cfg.PairedApps.empty()) {
    st.Paired.emplace();
    for (const PairedApp& app : cfg.PairedApps) {
      // The routes were read before mu was taken, so a phone paired in between has none yet and
      // shows as not connected.
      const auto route = routes.find(app.Key);
      st.Paired->push_back({app.Key, app.Name, app.PairedAt.date(),
                            route == routes.end() ? std::string() : route->second});
    }
  }
  return st;
}

void Service::pokeRelay() {
  wake.poke();
}

std::string Service::serverID() const {
  return serverIDFromKey(publicKeyOf(key));
}

std::string Service::publicKeyB64() const {
  return publicKeyText(publicKeyOf(key));
}

// Copies the address under mu and builds the client after releasing it. Each call makes a new
// client, owned by the caller, for the address as it was then.
std::unique_ptr<Relay> Service::relay() {
  std::string url;
  {
    std::lock_guard lock(mu);
    url = cfg.RelayURL;
  }
  if (url.empty()) return nullptr;
  return std::make_unique<Relay>(url, key);
}

std::int64_t wholeSecondsBetween(Clock::time_point from, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - from).count();
}

// The writer calls must nest as the JSON does: key() is followed by the one value it names, and
// the object opened first is closed last.
std::string State::toJson() const {
  JsonWriter w;
  w.beginObject()
      .member("version", Version)
      .member("server_name", ServerName)
      .member("server_id", ServerID)
      .member("music_dir", MusicDir)
      .member("relay_url", RelayURL);
  w.key("relay")
      .beginObject()
      .member("configured", Relay.Configured)
      .member("online", Relay.Online);
  if (!Relay.Error.empty()) w.member("error", Relay.Error);
  w.member("last_ok_ago", Relay.LastOKAgo).endObject();
  w.key("paired");
  if (!Paired) {
    w.nullValue();
  } else {
    w.beginArray();
    for (const PairedView& p : *Paired) {
      w.beginObject().member("key", p.Key).member("name", p.Name).member("paired_at", p.PairedAt);
      if (!p.Connection.empty()) w.member("connection", p.Connection);
      w.endObject();
    }
    w.endArray();
  }
  w.key("library");
  writeJson(w, Library);
  w.member("autostart_method", Autostart.Method);
  w.key("autostart")
      .beginObject()
      .member("supported", Autostart.Supported)
      .member("enabled", Autostart.Enabled)
      .endObject();
  w.member("config_dir", ConfigDir).member("direct_connections", Direct).endObject();
  return w.take();
}

}  // namespace lumaro
