// The command line: options written with one or two dashes, as -option=value or -option value,
// switches as -option alone or with =true / =false.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumaro {

struct Options {
  std::string config;
  std::string port = "47800";
  bool noBrowser = false;
  std::string folder;
  std::string name;
  std::string relay;
  std::string pair;
  bool version = false;
};

struct CommandLine {
  /** The options, or none when the program should end at once with `exitCode`. */
  std::optional<Options> options;
  int exitCode = 0;
  /** What to print to the standard error stream before ending (errors, usage). */
  std::string message;
};

/** One option as the usage text and the manual page describe it. */
struct OptionHelp {
  std::string name;
  bool isSwitch = false;
  std::string help;
  std::string defaultValue;  // empty when the option has none worth naming
};

/** Every option, alphabetical. */
std::vector<OptionHelp> optionTable();

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& program);
std::string usageText(const std::string& program);

}  // namespace lumaro
