// The setup page's API: a table of routes behind a guard that refuses every request that does
// not come from a page of this very server (DNS rebinding and cross-site requests), nor from
// the user who runs it.
//
// Other users of the computer are refused by the HTTP server where the system names a
// connection's owner. Where it can't, the page key decides: a secret in the settings folder
// that only this user can read. The server opens the page at pageAddress() (so does a second
// start, which reads the key from the same folder); that address sets the key as a cookie and
// sends the browser on to the plain address. A request whose owner is unknown passes only with
// that cookie.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/result.hpp"
#include "web/http_server.hpp"

namespace lumaro {

/** A change of settings from the page: absent fields leave their setting unchanged. */
struct SettingsChange {
  std::optional<std::string> serverName;
  std::optional<std::string> musicDir;
  std::optional<std::string> relayUrl;
};

/** What the setup page controls in the running server. Every operation may be called from
 *  several request threads at once. */
class SetupControls {
 public:
  virtual ~SetupControls() = default;

  /** The status snapshot as the JSON text that "/api/state" answers. */
  virtual std::string stateJson() = 0;
  /** Checks and saves a change; the error's text is shown to the user. */
  virtual Status updateSettings(const SettingsChange& change) = 0;
  /** Pairs with the code the phone shows; the phone app's name. */
  virtual Result<std::string> pair(const Context& ctx, const std::string& code) = 0;
  virtual Status unpair(const Context& ctx, const std::string& appKey) = 0;
  /** Starts a scan of the music folder now. */
  virtual void rescan() = 0;
  /** Switches the start at log-on; the error's text is shown to the user. */
  virtual Status setAutostart(bool on) = 0;
};

/** The one request handler of the setup-page server. `port` is the port text the server was
 *  bound with; it decides the allowed "Host" values. `pageKey` is the page key (see above);
 *  without one, requests whose owner the system can't tell are all refused. */
HttpHandler webHandler(std::shared_ptr<SetupControls> controls, const std::string& port,
                       std::string pageKey = {});

/** The address that opens the setup page on `port` in a browser: with `pageKey`, the one that
 *  hands the browser the key. */
std::string pageAddress(const std::string& port, const std::string& pageKey);

}  // namespace lumaro
