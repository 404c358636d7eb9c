#include <stdlib.h>

#include "tests/support/environment.hpp"

namespace lumaro::testing {

void setEnvironment(const std::string& name, const std::string& value) {
  // The C runtime's copy, which getenv reads, and the process's own, which the system reads.
  ::_putenv_s(name.c_str(), value.c_str());
}

}  // namespace lumaro::testing
