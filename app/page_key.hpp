// The setup page's key: a secret in the settings folder, readable by the user who runs the
// server only, that lets that user's browser in where the system can't say who connects (see
// web/api.hpp). It is made once and kept, so that a page opened before a restart still works.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace lumaro {

/** The key's file in `settingsFolder`. */
std::filesystem::path pageKeyPath(const std::filesystem::path& settingsFolder);

/** The key kept in `settingsFolder`; fails when there is none (or none that is whole). */
Result<std::string> readPageKey(const std::filesystem::path& settingsFolder);

/** The key kept in `settingsFolder`, made and saved (owner-only, like the settings) when there
 *  is none yet. */
Result<std::string> ensurePageKey(const std::filesystem::path& settingsFolder);

}  // namespace lumaro
