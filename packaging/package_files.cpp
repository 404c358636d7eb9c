// Writes the files of the Debian package that come from the program's own tables, so that they
// never drift from it:
//   package_files man FILE              the manual page lumaroserver(1)
//   package_files unit PROGRAM FILE     the systemd user unit that starts PROGRAM
//   package_files relay-man FILE        the relay's manual page lumarorelay(8)
#include <cstdio>
#include <fstream>
#include <string>

#include "app/man_page.hpp"
#include "base/platform/systemd_user.hpp"
#include "base/version.hpp"
#include "relayd/man_page.hpp"

namespace {

int writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "can't write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "man" && argc == 3) return writeFile(argv[2], lumaro::manPage(lumaro::kVersion));
  if (what == "relay-man" && argc == 3) {
    return writeFile(argv[2], lumaro::relayd::relayManPage(lumaro::kVersion));
  }
  if (what == "unit" && argc == 4) {
    auto unit = lumaro::platform::systemd::unitText(argv[2]);
    if (!unit) {
      std::fprintf(stderr, "%s: %s\n", argv[2], unit.error().message.c_str());
      return 1;
    }
    return writeFile(argv[3], unit.value());
  }
  std::fputs("usage: package_files man FILE | unit PROGRAM FILE | relay-man FILE\n", stderr);
  return 2;
}
