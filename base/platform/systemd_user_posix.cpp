// The systemd user unit and the systemctl calls behind the start-at-log-on switch.
//
// The unit written for the switch names this very program, wherever it was started from; a
// unit of the same name in the user's folder takes precedence over a packaged one, so switching
// on never starts another copy of the program than the one whose page was used.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/platform/files.hpp"
#include "base/platform/process.hpp"
#include "base/platform/systemd_user.hpp"
#include "base/text.hpp"

extern char** environ;

namespace lumaro::platform::systemd {

namespace fs = std::filesystem;

bool userManagerRuns() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  std::error_code ec;
  return fs::exists(fs::path(runtime) / "systemd" / "private", ec);
}

Result<std::string> unitText(const fs::path& program) {
  // systemd reads the command's first word as the path itself: quotes and backslashes would be
  // taken apart and are refused there (checked with systemd-analyze verify), "$" is left alone,
  // and "%" starts a specifier.
  // A unit file is UTF-8 text: systemd refuses a line that is not.
  if (!isValidUtf8(program.string())) return Error("invalid path");
  std::string quoted = "\"";
  for (const char c : program.string()) {
    if (c == '"' || c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      return Error("invalid path");
    }
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=Lumaro Server: serves your music to the Lumaro app\n";
  unit += "Documentation=man:lumaroserver(1)\n";
  unit += "\n";
  unit += "[Service]\n";
  unit += "ExecStart=" + quoted + " -no-browser\n";
  unit += "Restart=on-failure\n";
  unit += "RestartSec=5\n";
  unit += "# Every log line also goes to the log file in the settings folder.\n";
  unit += "StandardOutput=journal\n";
  unit += "StandardError=journal\n";
  unit += "SyslogIdentifier=lumaroserver\n";
  unit += "\n";
  unit += "[Install]\n";
  unit += "WantedBy=default.target\n";
  return unit;
}

fs::path userUnitPath() {
  const fs::path config = userConfigDir();
  if (config.empty()) return {};
  return config / "systemd" / "user" / kUnitName;
}

Status systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"systemctl", "--user"};
  words.insert(words.end(), args.begin(), args.end());
  std::string shown;
  for (std::size_t i = 1; i < words.size(); ++i)
    shown += (i > 1 ? " " : "") + words[i];
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return Status::failure("systemctl: can't start");
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int failed = posix_spawnp(&child, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return Status::failure("systemctl " + shown + ": " + systemErrorText(failed));
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR)
      return Status::failure("systemctl " + shown + ": " + systemErrorText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status();
  if (WIFEXITED(status)) {
    return Status::failure("systemctl " + shown + ": exit status " +
                           std::to_string(WEXITSTATUS(status)));
  }
  return Status::failure("systemctl " + shown + ": ended by signal " +
                         std::to_string(WTERMSIG(status)));
}

bool unitEnabled() {
  return systemctl({"is-enabled", "--quiet", kUnitName}).ok();
}

Status enableUnit(const fs::path& program) {
  const fs::path path = userUnitPath();
  if (path.empty()) return Status::failure("can't find your settings folder");
  Result<std::string> unit = unitText(program);
  if (!unit) {
    // A path that is not UTF-8 is left out of the message, which the setup page shows.
    if (!isValidUtf8(program.string())) {
      return Status::failure(
          "the program's path can't be started by systemd: it is not valid UTF-8; move the "
          "program to a folder whose name is");
    }
    return Status::failure(
        "the program's path " + program.string() +
        " can't be started by systemd (it holds a quote, an apostrophe or a backslash)");
  }
  if (Status made = createPrivateDirectories(path.parent_path()); !made) return made;
  if (Status written = writeFileAtomically(path, unit.value()); !written) return written;
  if (Status reloaded = systemctl({"daemon-reload"}); !reloaded) return reloaded;
  return systemctl({"enable", kUnitName});
}

Status disableUnit() {
  if (Status disabled = systemctl({"disable", kUnitName}); !disabled) return disabled;
  const fs::path path = userUnitPath();
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return Status();
  fs::remove(path, ec);
  if (ec) return Status::failure("remove " + path.string() + ": " + ec.message());
  return systemctl({"daemon-reload"});
}

}  // namespace lumaro::platform::systemd
