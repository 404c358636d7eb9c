// The few places where this program depends on the operating system. platform_posix.cpp and
// platform_win.cpp implement this header; nothing else in the code base uses system headers
// that differ between the two.
//
// All functions are safe to call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumaro::platform {

/** The per-user configuration folder (XDG_CONFIG_HOME or ~/.config; on Windows the roaming
 *  application-data folder); empty when the system can't tell. */
std::filesystem::path userConfigDir();
/** The user's home folder; empty when the system can't tell. */
std::filesystem::path homeDir();
/** The computer's host name; empty when it can't be read. */
std::string hostName();
/** Full path of the running program. */
Result<std::filesystem::path> executablePath();

/** Simple (one-to-one) Unicode case mappings and the printable test, from the system's own
 *  character tables. Callers handle ASCII themselves. */
char32_t lowerCaseChar(char32_t c);
char32_t upperCaseChar(char32_t c);
bool isPrintableUnicode(char32_t c);

/** The message of a system error code, in the lower-case form of this program's messages. */
std::string systemErrorText(int code);

/** Creates `dir` and its missing parents with owner-only permissions. */
Status createPrivateDirectories(const std::filesystem::path& dir);

/** Replaces the file at `path` with `data` so that a crash at any moment leaves either the old
 *  content or the new one under `path`, never a partial file or none: the data goes to `path`
 *  + ".tmp" (owner-only permissions), is flushed to the disk, and is then renamed over the old
 *  file in one step. The caller serialises writers of the same path. */
Status writeFileAtomically(const std::filesystem::path& path, std::string_view data);

/** Reads a whole file. A missing file fails with kind "not_found". */
Result<std::string> readWholeFile(const std::filesystem::path& path);

/** A file opened for appending whole lines, shared safely with other processes that append to
 *  the same file (each write lands at the end in one piece). */
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  /** Opens (creating with owner-only permissions) `path` for appending. */
  bool open(const std::filesystem::path& path);
  bool isOpen() const { return handle_ != -1; }
  /** Writes all of `data`; false when any of it could not be written. */
  bool write(std::string_view data);

 private:
  std::intptr_t handle_ = -1;
};

/** Writes to the standard error stream, ignoring every failure (there may be none). */
void writeStandardError(std::string_view data);

/** Whether the program starts when the user logs on. Never fails: problems mean no. */
bool autostartEnabled();
/** Switches the start at log-on on or off. */
Status setAutostart(bool on);
/** Opens `address` in the user's browser without waiting; failures are ignored. */
void openBrowser(const std::string& address);

}  // namespace lumaro::platform
