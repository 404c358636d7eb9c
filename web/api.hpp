// The setup page's API: a table of routes behind a guard that refuses every request that does
// not come from a page of this very server (DNS rebinding and cross-site requests).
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
 *  bound with; it decides the allowed "Host" values. */
HttpHandler webHandler(std::shared_ptr<SetupControls> controls, const std::string& port);

}  // namespace lumaro
