// The systemd user manager on Linux: start at log-on as a user unit, lumaroserver.service, where
// the user has a manager of their own (desktops and, with lingering, machines without one).
// desktop_posix.cpp uses it for the start-at-log-on switch; the package's unit comes from the
// same text.
//
// All functions are safe to call from any thread; each systemctl call is a process of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace lumaro::platform::systemd {

inline constexpr const char* kUnitName = "lumaroserver.service";

/** Whether a systemd user manager runs for this user: its private socket is in
 *  $XDG_RUNTIME_DIR/systemd/. */
bool userManagerRuns();

/** The unit that runs `program` with -no-browser, restarts it when it fails and sends its
 *  lines (also written to the log file) to the journal; "invalid path" for a program path that
 *  systemd can't start (one with a quote, a backslash or a control character). */
Result<std::string> unitText(const std::filesystem::path& program);

/** $XDG_CONFIG_HOME/systemd/user/lumaroserver.service (the user's own units come before the
 *  packaged ones there). */
std::filesystem::path userUnitPath();

/** Runs `systemctl --user` with `args` and waits for it: success for exit status 0, otherwise
 *  "systemctl --user ARGS: exit status N" (or the reason it could not start). */
Status systemctl(const std::vector<std::string>& args);

/** Whether the unit is enabled (`systemctl --user is-enabled`); problems mean no. */
bool unitEnabled();
/** Writes the user's unit for `program`, reloads the manager and enables the unit. */
Status enableUnit(const std::filesystem::path& program);
/** Disables the unit and removes the user's unit file. */
Status disableUnit();

}  // namespace lumaro::platform::systemd
