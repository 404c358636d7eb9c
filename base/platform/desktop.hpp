// The desktop the program runs in: start at log-on, the user's browser and the drives a folder
// can be picked from. desktop_posix.cpp and desktop_win.cpp implement it.
//
// All functions are safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace lumaro::platform {

/** Whether the program starts when the user logs on. Never fails: problems mean no. */
bool autostartEnabled();
/** Switches the start at log-on on or off. */
Status setAutostart(bool on);
/** How the start at log-on works here: "systemd" (a systemd user unit), "xdg-autostart" (a
 *  desktop entry that desktop sessions run) or "run-key" (Windows). */
std::string autostartMethod();
/** Opens `address` in the user's browser without waiting; failures are ignored. */
void openBrowser(const std::string& address);

/** Whether paths of this system have drive letters and backslashes. */
bool usesDriveLetters();
/** The top folders of the system's drives as UTF-8: "/" on POSIX systems; on Windows "C:\" and
 *  the other drives that hold a medium. */
std::vector<std::string> driveRoots();

}  // namespace lumaro::platform
