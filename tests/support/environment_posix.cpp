#include <stdlib.h>

#include "tests/support/environment.hpp"

namespace lumaro::testing {

void setEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace lumaro::testing
