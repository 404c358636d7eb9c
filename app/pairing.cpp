// Pairing and unpairing of phone apps, operations of the Service.
//
// The service lock is held only to read the server name and to change and save the paired
// list, never across a relay call, so a slow relay never blocks the status page or the relay
// loop.
#include "app/service.hpp"
#include "base/log.hpp"
#include "base/message_text.hpp"
#include "peers/peers.hpp"
#include "relay/identity.hpp"
#include "relay/relay_client.hpp"

namespace lumaro {

namespace {

constexpr const char* kNoRelayMessage = "set the relay address first (Advanced)";
constexpr const char* kIdentityMismatchMessage =
    "the phone's identity didn't match this code; pairing was cancelled for safety. Generate a "
    "new code and try again";

/** The relay's answer to "pair/join". Its "server_id" is not needed. */
struct JoinAnswer {
  std::string AppKey;
  std::string AppName;
  std::string AppMac;
};

}  // namespace

Result<std::string> Service::Pair(const Context& ctx, const std::string& typed) {
  auto code = normalizeCode(typed);
  if (!code) return code.error();
  std::unique_ptr<Relay> client = relay();
  if (!client) return Error(kNoRelayMessage);
  std::string serverName;
  {
    std::lock_guard lock(mu);
    serverName = cleanName(cfg.ServerName);
  }
  const std::string macKey = pairMacKey(code.value());

  JoinAnswer join;
  const std::map<std::string, std::string> body = {
      {"lookup", pairLookup(code.value())},
      {"server_mac", hmacB64(macKey, serverMacText(client->publicKeyB64(), serverName))},
      {"server_name", serverName},
  };
  Status joined = client->Call(ctx, "pair/join", body, [&join](const Json& answer) {
    JsonFields fields(answer);
    fields.text("app_key", join.AppKey).text("app_name", join.AppName).text("app_mac", join.AppMac);
    return fields.status();
  });
  if (!joined) return joined.error();

  const std::string expected = hmacB64(macKey, appMacText(join.AppKey, join.AppName));
  if (!constantTimeEqual(expected, join.AppMac)) {
    // The relay paired us with a phone that can't prove it knows the code: undo that pairing.
    (void)client->Call(ctx, "unpair", {{"app_key", join.AppKey}});
    return Error(kIdentityMismatchMessage);
  }

  Status saved;
  {
    std::lock_guard lock(mu);
    if (!cfg.isPaired(join.AppKey)) {
      cfg.PairedApps.push_back({join.AppKey, join.AppName, ZonedTime::nowLocal()});
      cfg.PairedAppsNull = false;
    }
    saved = cfg.save(cfgPath);
  }
  if (!saved) return saved.error();
  logf("Paired with {}", quoteText(join.AppName));
  pokeRelay();
  return join.AppName;
}

Status Service::Unpair(const Context& ctx, const std::string& appKey) {
  Status saved;
  {
    std::lock_guard lock(mu);
    std::erase_if(cfg.PairedApps, [&](const PairedApp& app) { return app.Key == appKey; });
    saved = cfg.save(cfgPath);
  }
  peers_->CloseApp(appKey);
  std::unique_ptr<Relay> client = relay();
  if (!client) return saved;
  if (Status told = client->Call(ctx, "unpair", {{"app_key", appKey}}); !told) {
    logf("Unpair on relay failed (removed here anyway): {}", told.message());
  }
  return saved;
}

}  // namespace lumaro
