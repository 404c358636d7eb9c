/*
 * Turns the command line into RelayOptions by way of one table that pairs each option's help with
 * a function that checks and stores its value. parseRelayCommandLine finds the rule for each
 * argument, works out its value and applies it, then checks the combinations no single rule can
 * see. The usage text and the manual page read the same table, so the three agree on which options
 * exist. An empty error string means success throughout.
 */
#include "relayd/options.hpp"

#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "relayd/ice_servers.hpp"

namespace lumaro::relayd {
namespace {

struct OptionRule {
  RelayOptionHelp help;
  /** Stores the value; an error text when it is not acceptable. */
  std::function<std::string(RelayOptions&, const std::string&)> apply;
};

/** Appends the comma-separated URLs of `text` to `out`; an error text when one is not of the
 *  kind asked for. */
std::string iceUrls(const std::string& text, bool turn, std::vector<std::string>& out) {
  // Collected apart and appended only when the whole list is good, so a bad URL leaves `out`
  // untouched. "stun:a:1,stun:b:2" has its comma at 8: the first piece is characters 0 to 7, and
  // the next search starts at 9. Appending is what lets -stun and -turn be given more than once.
  std::vector<std::string> urls;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    std::string url = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (!isIceUrl(url, turn))
      return turn ? "must be turn:HOST:PORT URLs, separated by commas, without a user name"
                  : "must be stun:HOST:PORT URLs, separated by commas";
    urls.push_back(std::move(url));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  out.insert(out.end(), urls.begin(), urls.end());
  return {};
}

// Accepts fractions ("0.5") but no trailing text: "50x" stops before the end and is refused. `out`
// is written only on success, so a refused value never replaces the default.
std::string positiveNumber(const std::string& text, double& out) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Written as !(value > 0) rather than value <= 0 so that "nan", which from_chars can parse, is
  // refused too.
  if (error != std::errc() || end != text.data() + text.size() || !(value > 0))
    return "must be a positive number";
  out = value;
  return {};
}

// To add an option, add an entry in alphabetical place, with its name undashed. An empty argument
// makes it a switch. The last help field is only shown to the reader; the default in force is the
// member's initializer in RelayOptions, so change both together.
const std::vector<OptionRule>& rules() {
  static const std::vector<OptionRule> table = {
      {{"behind-proxy", "",
        "the relay is behind a reverse proxy on this machine: take a client's address from the "
        "last entry of X-Forwarded-For on connections from loopback",
        ""},
       [](RelayOptions& o, const std::string& v) {
         if (v != "true" && v != "false") return std::string("must be true or false");
         o.behindProxy = v == "true";
         return std::string();
       }},
      {{"cert", "FILE", "certificate chain (PEM) for HTTPS; give -key too; reloaded on SIGHUP", ""},
       [](RelayOptions& o, const std::string& v) {
         o.cert = v;
         return std::string();
       }},
      {{"data", "DIR", "folder of the embedded store (relay.db)", "$XDG_DATA_HOME/lumarorelay"},
       [](RelayOptions& o, const std::string& v) {
         o.data = v;
         return std::string();
       }},
      {{"key", "FILE", "private key (PEM) for HTTPS; reloaded on SIGHUP", ""},
       [](RelayOptions& o, const std::string& v) {
         o.key = v;
         return std::string();
       }},
      {{"listen", "HOST:PORT", "address to serve on; port 0 picks a free one", "127.0.0.1:8787"},
       [](RelayOptions& o, const std::string& v) {
         std::string host, port;
         if (!splitHostPort(v, host, port)) return std::string("must be HOST:PORT");
         // Only the form is checked here; the text is stored whole and the split parts are
         // dropped.
         o.listen = v;
         return std::string();
       }},
      {{"max-connections", "N", "open connections at most; the longest idle makes room", "200000"},
       [](RelayOptions& o, const std::string& v) {
         double value = 0;
         if (auto e = positiveNumber(v, value); !e.empty()) return e;
         o.maxConnections = static_cast<std::size_t>(value);
         return std::string();
       }},
      {{"postgres", "CONNINFO",
        "use this PostgreSQL database (a libpq connection string) instead of -data; several "
        "relays may share it",
        ""},
       [](RelayOptions& o, const std::string& v) {
         if (v.empty()) return std::string("must not be empty");
         o.postgres = v;
         return std::string();
       }},
      {{"rate-address", "N", "requests per second allowed from one IPv4 address or IPv6 /64", "50"},
       [](RelayOptions& o, const std::string& v) { return positiveNumber(v, o.rateAddress); }},
      {{"rate-key", "N", "requests per second allowed from one key", "5"},
       [](RelayOptions& o, const std::string& v) { return positiveNumber(v, o.rateKey); }},
      {{"stun", "URLS",
        "STUN servers handed to servers and phones (stun:HOST:PORT, separated by commas; may be "
        "given more than once)",
        ""},
       [](RelayOptions& o, const std::string& v) { return iceUrls(v, false, o.stun); }},
      {{"turn", "URLS",
        "a TURN server handed to servers and phones with short-lived credentials "
        "(turn:HOST:PORT?transport=udp, separated by commas; give -turn-secret-file too)",
        ""},
       [](RelayOptions& o, const std::string& v) { return iceUrls(v, true, o.turn); }},
      {{"turn-credential-lifetime", "SECONDS",
        "how long TURN credentials stay valid; a relayed connection lasts at most this long",
        "86400"},
       [](RelayOptions& o, const std::string& v) {
         double value = 0;
         if (auto e = positiveNumber(v, value); !e.empty()) return e;
         if (value < 60) return std::string("must be at least 60");
         o.turnCredentialSeconds = static_cast<std::int64_t>(value);
         return std::string();
       }},
      {{"turn-secret-file", "FILE",
        "file holding the secret shared with the TURN server (coturn's static-auth-secret)", ""},
       [](RelayOptions& o, const std::string& v) {
         // Empty is refused because the parser's final check takes an empty secret file as "not
         // given".
         if (v.empty()) return std::string("must not be empty");
         o.turnSecretFile = v;
         return std::string();
       }},
      {{"version", "", "print the version and exit", ""},
       [](RelayOptions& o, const std::string& v) {
         if (v != "true" && v != "false") return std::string("must be true or false");
         o.version = v == "true";
         return std::string();
       }},
      {{"web", "DIR", "folder of the web app served at /", "/usr/share/lumarorelay/web"},
       [](RelayOptions& o, const std::string& v) {
         o.web = v;
         return std::string();
       }},
  };
  return table;
}

}  // namespace

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8787" splits at 5 and
// loses its brackets, giving "::1" and "8787". `host` and `port` may already be changed when it
// returns false, so use them only after true.
bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return error == std::errc() && end == port.data() + port.size() && value <= 65535;
}

std::vector<RelayOptionHelp> relayOptionTable() {
  std::vector<RelayOptionHelp> table;
  for (const auto& rule : rules())
    table.push_back(rule.help);
  return table;
}

std::string relayUsageText() {
  std::string out = "Usage: lumarorelay [options]\n\nOptions:\n";
  for (const auto& rule : rules()) {
    std::string name = "-" + rule.help.name;
    if (!rule.help.argument.empty()) name += " " + rule.help.argument;
    // Names are padded to 24 columns; a longer one, such as "-turn-credential-lifetime SECONDS"
    // with 33, just pushes its help to the right.
    out += fmt::format("  {:<24} {}", name, rule.help.help);
    if (!rule.help.defaultValue.empty())
      out += fmt::format(" (default {})", rule.help.defaultValue);
    out += '\n';
  }
  return out;
}

RelayCommandLine parseRelayCommandLine(const std::vector<std::string>& args) {
  RelayCommandLine result;
  RelayOptions options;
  // Leaves result.options empty, which tells the caller to end with exitCode 2.
  auto fail = [&](std::string message) {
    result.exitCode = 2;
    result.message = message + "\n" + relayUsageText();
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Seen only where an option may stand: in "-data -help" the second word is taken as the
    // folder. exitCode stays 0.
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      result.message = relayUsageText();
      return result;
    }
    if (arg.size() < 2 || arg[0] != '-') return fail("unexpected argument: " + arg);
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Only the first '=' separates, so "-postgres=host=db dbname=x" keeps "host=db dbname=x"
    // whole.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionRule* rule = nullptr;
    for (const auto& candidate : rules()) {
      if (candidate.help.name == name) rule = &candidate;
    }
    if (!rule) return fail("unknown option: -" + name);
    if (!value) {
      // A switch never takes the next argument: "-behind-proxy false" sets it to true and then
      // fails on "false".
      if (rule->help.argument.empty()) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return fail("option -" + name + " needs a value");
      }
    }
    if (std::string error = rule->apply(options, *value); !error.empty())
      return fail(fmt::format("invalid value \"{}\" for -{}: {}", *value, name, error));
  }
  if (!options.postgres.empty() && !options.data.empty())
    return fail("give -data or -postgres, not both");
  // Comparing the two empty() results refuses exactly one of the pair. An accepted -turn always
  // adds at least one URL, so an empty list means it wasn't given.
  if (options.turn.empty() != options.turnSecretFile.empty())
    return fail("give -turn and -turn-secret-file together");
  result.options = options;
  return result;
}

}  // namespace lumaro::relayd
