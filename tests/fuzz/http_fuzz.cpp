// The setup page's request path on arbitrary bytes: each input is what a local program sends on
// one connection, read as the server reads it (limits, framing refusals) and, when it is a
// request, answered through the guard and the routes over a small fake of the running server.
// A crash, a sanitizer report, a hang or unbounded memory is a find; refusals are expected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "base/platform/desktop.hpp"
#include "web/api.hpp"
#include "web/request_reader.hpp"

namespace {

using namespace lumaro;

/** Answers like a running server with nothing paired; changes are checked, never saved. The
 *  start at log-on is switched for real, by the platform layer, inside the fuzzer's own home
 *  folder (see LLVMFuzzerInitialize): the entry it writes must land there and nowhere else. */
class FakeControls : public SetupControls {
 public:
  std::string stateJson() override { return R"({"paired":[],"songs":0})"; }
  Status updateSettings(const SettingsChange& change) override {
    if (change.musicDir && change.musicDir->find('\0') != std::string::npos)
      return Error("the folder name contains a NUL character");
    return Status();
  }
  Result<std::string> pair(const Context&, const std::string& code) override {
    if (code.size() != 19) return Error("the code should be 16 characters");
    return std::string("Phone");
  }
  Status unpair(const Context&, const std::string& key) override {
    if (key.empty()) return Error("not paired");
    return Status();
  }
  void rescan() override {}
  Status setAutostart(bool on) override {
    Status set = platform::setAutostart(on);
    if (set && platform::autostartEnabled() != on) std::abort();
    return set;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The start-at-log-on route writes under the settings folders: keep it in a folder of its own.
  // The runtime folder is one without a systemd user manager, so the switch writes the XDG
  // autostart entry there and never asks the machine's own manager to enable a unit.
  const auto home = std::filesystem::temp_directory_path() / "lumaro-http-fuzz-home";
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  if (platform::autostartMethod() != "xdg-autostart") std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const HttpLimits limits;
  static const HttpHandler handler = webHandler(std::make_shared<FakeControls>(), "47800");
  auto read = readRequest(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (auto* request = std::get_if<HttpRequest>(&read)) {
    // As the server hands on requests of the user who runs it, so that every route is reached.
    request->peer = platform::PeerOwner::kThisUser;
    const HttpResponse response = handler(*request, Context());
    if (response.status < 100 || response.status > 599) std::abort();
  } else if (const int status = std::get<int>(read);
             status != 0 && status != 400 && status != 431) {
    std::abort();
  }
  return 0;
}
