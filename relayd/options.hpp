// The relay's command line, written like the server's: options with one or two dashes, as
// -option=value or -option value; switches alone or with =true / =false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::relayd {

struct RelayOptions {
  std::string listen = "127.0.0.1:8787";
  std::string data;  // empty: the default folder under the user's data folder
  std::string postgres;
  std::string cert;
  std::string key;
  std::string web;  // the web app's folder; empty: the one installed beside the program
  bool behindProxy = false;
  double rateKey = 5;
  double rateAddress = 50;
  std::size_t maxConnections = 200'000;
  /** STUN URLs handed to servers and phones. */
  std::vector<std::string> stun;
  /** TURN URLs of one TURN service, handed out with credentials made from the secret. */
  std::vector<std::string> turn;
  /** The file holding the secret shared with the TURN server (coturn's static-auth-secret). */
  std::string turnSecretFile;
  std::int64_t turnCredentialSeconds = 86'400;
  bool version = false;
};

struct RelayCommandLine {
  /** The options, or none when the program should end at once with `exitCode`. */
  std::optional<RelayOptions> options;
  int exitCode = 0;
  /** What to print to the standard error stream before ending (errors, usage). */
  std::string message;
};

/** One option as the usage text and the manual page describe it. */
struct RelayOptionHelp {
  std::string name;
  std::string argument;  // empty for a switch
  std::string help;
  std::string defaultValue;
};

/** Every option, alphabetical. */
std::vector<RelayOptionHelp> relayOptionTable();

RelayCommandLine parseRelayCommandLine(const std::vector<std::string>& args);
std::string relayUsageText();

/** Splits "HOST:PORT" ("[::1]:8787" for IPv6); false when it isn't that form. */
bool splitHostPort(const std::string& text, std::string& host, std::string& port);

}  // namespace lumaro::relayd
