/*
 * Turns the argument list into an Options record, driven by one table that also feeds the usage
 * text and the manual page. Each row names an option and points at the Options member it fills, so
 * the parser needs no code of its own for a new option. parseCommandLine walks the arguments once
 * and returns either the filled options or an exit code with a message; help and syntax errors
 * take the second way.
 */
#include "app/command_line.hpp"

#include <algorithm>
#include <string_view>

namespace lumaro {

namespace {

// A row sets one of the two member pointers: `flag` for a switch, `text` otherwise. The parser
// chooses by isSwitch alone and uses the pointer without a null check, so a new row must keep them
// in step.
struct OptionSpec {
  std::string_view name;
  bool isSwitch;
  std::string_view help;
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
};

// Alphabetical, as the usage text lists them.
const OptionSpec kOptions[] = {
    {"config", false, "settings file (default: your user settings folder)", &Options::config},
    {"folder", false, "set the music folder", &Options::folder},
    {"name", false, "set the name shown in the app", &Options::name},
    {"no-browser", true, "don't open the setup page in a browser", nullptr, &Options::noBrowser},
    {"pair", false, "pair with the code shown in the app", &Options::pair},
    {"port", false, "port for the setup page (this computer only)", &Options::port},
    {"relay", false, "set the relay address (https://…/lumaro/api)", &Options::relay},
    {"version", true, "print the version and exit", nullptr, &Options::version},
};

// Spellings outside these two lists, such as "yes" or an empty text, give nullopt, which the
// caller reports as an error instead of reading it as false.
std::optional<bool> parseSwitchValue(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::vector<OptionHelp> optionTable() {
  const Options defaults;
  std::vector<OptionHelp> table;
  for (const OptionSpec& option : kOptions) {
    OptionHelp help{std::string(option.name), option.isSwitch, std::string(option.help), {}};
    // Only the port has a default that is a value rather than a place or nothing.
    if (option.name == "port") help.defaultValue = defaults.port;
    table.push_back(std::move(help));
  }
  return table;
}

std::string usageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const OptionHelp& option : optionTable()) {
    out += "  -" + option.name;
    if (!option.isSwitch) out += " string";
    out += "\n    \t" + option.help;
    if (!option.defaultValue.empty()) out += " (default \"" + option.defaultValue + "\")";
    out += "\n";
  }
  return out;
}

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& program) {
  Options options;
  auto failure = [&](const std::string& error) {
    CommandLine result;
    result.exitCode = 2;
    result.message = error + "\n" + usageText(program);
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first '=' only: "-name=a=b" gives the name "name" and the value "a=b".
    // "-folder=" has an empty value rather than none, so it doesn't take the next argument.
    if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      CommandLine result;
      result.exitCode = 0;
      result.message = usageText(program);
      return result;
    }
    const auto* spec = std::find_if(std::begin(kOptions), std::end(kOptions),
                                    [&](const OptionSpec& o) { return o.name == name; });
    if (spec == std::end(kOptions)) {
      return failure("flag provided but not defined: -" + std::string(name));
    }
    // A switch doesn't look at the next argument: in "-version false" the switch is on, and
    // "false" then ends the options.
    if (spec->isSwitch) {
      bool on = true;
      if (value) {
        const auto parsed = parseSwitchValue(*value);
        if (!parsed) {
          return failure("invalid boolean value \"" + std::string(*value) + "\" for -" +
                         std::string(name) + ": parse error");
        }
        on = *parsed;
      }
      options.*(spec->flag) = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + std::string(name));
      // Advancing `i` keeps the loop from reading the value as an option. The value may itself
      // start with a dash: "-name -pair" sets the name to "-pair".
      value = args[++i];
    }
    options.*(spec->text) = std::string(*value);
  }
  CommandLine result;
  result.options = std::move(options);
  return result;
}

}  // namespace lumaro
