// Switches the start at log-on on or off for the program's own path, as the setup page does.
// Usage: autostart_probe on|off. Exits 0 on success; prints the error otherwise.
#include <cstdio>
#include <cstring>

#include "base/platform/desktop.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "on") != 0 && std::strcmp(argv[1], "off") != 0)) {
    std::fputs("usage: autostart_probe on|off\n", stderr);
    return 2;
  }
  const lumaro::Status status = lumaro::platform::setAutostart(std::strcmp(argv[1], "on") == 0);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.message().c_str());
    return 1;
  }
  return 0;
}
