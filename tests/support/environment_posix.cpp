/*
 * Changes this process's own environment, which children started later inherit through environ.
 */
#include <stdlib.h>

#include "tests/support/environment.hpp"

namespace lumaro::testing {

void setEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironment(const std::string& name) {
  ::unsetenv(name.c_str());
}

void setHomeFolder(const std::filesystem::path& home,
                   const std::optional<std::filesystem::path>& configDir) {
  setEnvironment("HOME", home.string());
  if (configDir) {
    setEnvironment("XDG_CONFIG_HOME", configDir->string());
  } else {
    // A value left by an earlier test would otherwise win over the default folder inside home.
    unsetEnvironment("XDG_CONFIG_HOME");
  }
}

}  // namespace lumaro::testing
