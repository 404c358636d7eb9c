// Start at log-on and opening the browser on Linux and other freedesktop.org desktops.
//
// Where the user has a systemd user manager, start at log-on is the user unit
// lumaroserver.service (systemd_user_posix.cpp): it also runs on a machine without a desktop
// session when the user lingers. Elsewhere it is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/lumaroserver.desktop
// (~/.config/autostart without the variable), that every desktop session runs at log-on. Its
// presence is the switch: the entry exists exactly while the start is on. The browser is
// opened with xdg-open, which hands the address to the user's preferred browser.
//
// No shell is involved anywhere: the address goes to xdg-open as one argument, and the
// program path in the entry is quoted by the desktop-entry rules, so neither can be read as
// more than one word.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/platform/desktop.hpp"
#include "base/platform/files.hpp"
#include "base/platform/process.hpp"
#include "base/platform/systemd_user.hpp"
#include "base/text.hpp"

extern char** environ;

namespace lumaro::platform {

namespace fs = std::filesystem;

namespace {

fs::path autostartEntryPath() {
  const fs::path config = userConfigDir();
  if (config.empty()) return {};
  return config / "autostart" / "lumaroserver.desktop";
}

/** One argument of an Exec line: always double-quoted, with the characters that stay special
 *  inside quotes (" ` $ \) escaped by a backslash, and "%" doubled so that it is not taken for
 *  a field code. */
std::string quoteExecArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

/** A value of a desktop-entry key: backslashes and control characters are escaped. The Exec
 *  line is unescaped this way before its quotes are read, which is why a backslash inside a
 *  quoted argument ends up written as four. */
std::string escapeEntryValue(const std::string& value) {
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

std::string autostartEntry(const fs::path& program) {
  std::string entry;
  entry += "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=Lumaro Server\n";
  entry += "Comment=Serves your music to the Lumaro app\n";
  entry += "Exec=" + escapeEntryValue(quoteExecArgument(program.string()) + " -no-browser") + "\n";
  entry += "Terminal=false\n";
  entry += "X-GNOME-Autostart-enabled=true\n";
  return entry;
}

/** Whether desktop sessions can start `program` from an entry. An entry is UTF-8 text, and GLib
 *  (GNOME, Xfce, Cinnamon) looks the Exec line's program up after taking its quotes apart but
 *  before turning "%%" back into "%", so it finds no program whose path holds a "%" and drops
 *  the whole entry. Such a path is refused rather than written into an entry that starts
 *  nothing while the switch shows on. */
Status checkEntryProgram(const fs::path& program) {
  const std::string path = program.string();
  if (!isValidUtf8(path)) {
    // The path itself is left out of the message, which the setup page shows.
    return Status::failure(
        "the program can't be started at log-on: its path is not valid UTF-8, which a desktop "
        "entry can't hold; move the program to a folder whose name is");
  }
  if (path.find('%') != std::string::npos) {
    return Status::failure("the program can't be started at log-on: its path " + path +
                           " holds a \"%\", which desktop sessions can't start from an entry; "
                           "move the program to a folder without one");
  }
  return Status();
}

bool xdgEntryPresent() {
  const fs::path entry = autostartEntryPath();
  if (entry.empty()) return false;
  std::error_code ec;
  return fs::exists(entry, ec);
}

Status removeXdgEntry() {
  if (!xdgEntryPresent()) return Status();
  const fs::path entry = autostartEntryPath();
  std::error_code ec;
  fs::remove(entry, ec);
  if (ec) return Status::failure("remove " + entry.string() + ": " + ec.message());
  return Status();
}

}  // namespace

bool autostartEnabled() {
  if (systemd::userManagerRuns() && systemd::unitEnabled()) return true;
  return xdgEntryPresent();
}

std::string autostartMethod() {
  return systemd::userManagerRuns() ? "systemd" : "xdg-autostart";
}

Status setAutostart(bool on) {
  if (systemd::userManagerRuns()) {
    if (on) {
      Result<fs::path> program = executablePath();
      if (!program) return program.status();
      if (Status enabled = systemd::enableUnit(program.value()); !enabled) return enabled;
    } else if (std::error_code ec;
               systemd::unitEnabled() || fs::exists(systemd::userUnitPath(), ec)) {
      if (Status disabled = systemd::disableUnit(); !disabled) return disabled;
    }
    // An entry from before would start a second copy at log-on, which finds the port taken.
    return removeXdgEntry();
  }
  const fs::path entry = autostartEntryPath();
  if (entry.empty()) return Status::failure("can't find your settings folder");
  if (!on) return removeXdgEntry();
  Result<fs::path> program = executablePath();
  if (!program) return program.status();
  if (Status fits = checkEntryProgram(program.value()); !fits) return fits;
  if (Status made = createPrivateDirectories(entry.parent_path()); !made) return made;
  return writeFileAtomically(entry, autostartEntry(program.value()));
}

void openBrowser(const std::string& address) {
  // The browser that xdg-open starts may outlive this program: it gets its own session (a
  // Ctrl+C in our terminal must not close it), default signal handling, no inherited
  // descriptors (it would otherwise keep the setup page's port open) and /dev/null as its
  // standard streams.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD}) {
    sigaddset(&defaults, signal);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
  posix_spawnattr_setflags(&attributes, flags);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::string program = "xdg-open";
  std::string argument = address;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  const int failed = posix_spawnp(&child, "xdg-open", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return;  // no xdg-open: nothing to open the page with, and nothing to say
  // The caller does not wait; a detached waiter collects the exit status so that no zombie
  // stays behind for the life of the server.
  try {
    std::thread([child] {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the finished xdg-open stays a zombie until this program ends.
  }
}

bool usesDriveLetters() {
  return false;
}

std::vector<std::string> driveRoots() {
  return {"/"};
}

}  // namespace lumaro::platform
