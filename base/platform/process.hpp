// The running program and its surroundings: the user's folders, the computer's name, the
// program's own path, system error texts and the shutdown signals. process_posix.cpp and
// process_win.cpp implement it.
//
// All functions are safe to call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace lumaro::platform {

/** The per-user configuration folder (XDG_CONFIG_HOME or ~/.config; on Windows the roaming
 *  application-data folder); empty when the system can't tell. */
std::filesystem::path userConfigDir();
/** The per-user data folder (XDG_DATA_HOME or ~/.local/share; on Windows the local
 *  application-data folder); empty when the system can't tell. */
std::filesystem::path userDataDir();
/** The user's home folder; empty when the system can't tell. */
std::filesystem::path homeDir();
/** The computer's host name; empty when it can't be read. */
std::string hostName();
/** Full path of the running program. */
Result<std::filesystem::path> executablePath();

/** The message of a system error code, in the lower-case form of this program's messages. */
std::string systemErrorText(int code);

/** The program's arguments after its own name, as UTF-8. On Windows they are read from the
 *  wide command line: `argv` holds them in the ANSI code page, which can't spell every name. */
std::vector<std::string> commandLineArguments(int argc, char** argv);

/** Makes sure the standard input, output and error streams are open, opening the null device
 *  in place of any that the program was started without, so that no file the program opens
 *  later takes their place (log lines meant for standard error would land in that file). On
 *  Windows, where the program is built without a console of its own (no window when it starts
 *  at log-on), it writes to the console of the program that started it, when there is one and
 *  the streams were not handed over otherwise. Call it first thing in main. */
void keepStandardStreamsOpen();

/** Calls `onSignal` once, on a thread of its own, when the user or the system asks the program
 *  to stop (an interrupt or termination signal; on Windows Ctrl+C, Ctrl+Break, the console
 *  closing, the user logging off or the system shutting down, and WM_CLOSE posted by another
 *  program to the hidden window of class "LumaroServerSession"). Call it once, before any
 *  other thread starts, so that no thread is interrupted by the signals instead. */
void onShutdownRequest(std::function<void()> onSignal);

}  // namespace lumaro::platform
