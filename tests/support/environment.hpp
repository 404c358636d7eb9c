// Environment variables for tests, on every system. environment_posix.cpp and
// environment_win.cpp implement it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumaro::testing {

/** Sets (or replaces) the environment variable `name` of this test program. */
void setEnvironment(const std::string& name, const std::string& value);
/** Removes the environment variable `name` of this test program. */
void unsetEnvironment(const std::string& name);

/** Makes `home` the user's home folder for this test program, and `configDir` the per-user
 *  settings folder, or the system's default in `home` when it is not given: HOME and
 *  XDG_CONFIG_HOME, on Windows USERPROFILE and APPDATA (default home\AppData\Roaming). */
void setHomeFolder(const std::filesystem::path& home,
                   const std::optional<std::filesystem::path>& configDir = std::nullopt);

}  // namespace lumaro::testing
