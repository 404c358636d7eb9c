// Environment variables for tests, on every system. environment_posix.cpp and
// environment_win.cpp implement it.
#pragma once

#include <string>

namespace lumaro::testing {

/** Sets (or replaces) the environment variable `name` of this test program. */
void setEnvironment(const std::string& name, const std::string& value);

}  // namespace lumaro::testing
