#include <stdlib.h>

#include "tests/support/environment.hpp"

namespace lumaro::testing {

namespace {

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

void setEnvironment(const std::string& name, const std::string& value) {
  // The C runtime's copy, which getenv reads, and the process's own, which the system reads.
  ::_putenv_s(name.c_str(), value.c_str());
}

void unsetEnvironment(const std::string& name) {
  // An empty value removes the variable from both copies.
  ::_putenv_s(name.c_str(), "");
}

void setHomeFolder(const std::filesystem::path& home,
                   const std::optional<std::filesystem::path>& configDir) {
  setEnvironment("USERPROFILE", utf8(home));
  setEnvironment("APPDATA", utf8(configDir ? *configDir : home / "AppData" / "Roaming"));
}

}  // namespace lumaro::testing
