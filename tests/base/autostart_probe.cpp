// Switches the start at log-on on or off for the program's own path, as the setup page does.
// Usage: autostart_probe on|off|on-after-removing-myself. Exits 0 on success; prints the error
// otherwise. The last form removes the program's own file first, as an update that replaces
// the program while it runs does.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/platform/desktop.hpp"
#include "base/platform/process.hpp"

int main(int argc, char** argv) {
  const bool removeFirst = argc == 2 && std::strcmp(argv[1], "on-after-removing-myself") == 0;
  if (argc != 2 ||
      (std::strcmp(argv[1], "on") != 0 && std::strcmp(argv[1], "off") != 0 && !removeFirst)) {
    std::fputs("usage: autostart_probe on|off|on-after-removing-myself\n", stderr);
    return 2;
  }
  if (removeFirst) {
    std::error_code ec;
    std::filesystem::remove(lumaro::platform::executablePath().value(), ec);
    if (ec) return 3;
  }
  const lumaro::Status status = lumaro::platform::setAutostart(std::strcmp(argv[1], "off") != 0);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.message().c_str());
    return 1;
  }
  return 0;
}
