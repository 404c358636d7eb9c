/*
 * Turns the setup page's requests into calls on the Service; the adapter itself holds just a
 * reference to it and takes no lock.
 */
#include "app/setup_controls.hpp"

#include "app/service.hpp"
#include "library/library.hpp"

namespace lumaro {

namespace {

class ServiceControls final : public SetupControls {
 public:
  explicit ServiceControls(Service& svc) : svc_(svc) {}

  std::string stateJson() override { return svc_.State().toJson(); }

  Status updateSettings(const SettingsChange& change) override {
    // Filled by position, so the order must match the fields of Settings; absent fields stay
    // absent.
    return svc_.UpdateSettings({change.serverName, change.musicDir, change.relayUrl});
  }

  Result<std::string> pair(const Context& ctx, const std::string& code) override {
    return svc_.Pair(ctx, code);
  }

  Status unpair(const Context& ctx, const std::string& appKey) override {
    return svc_.Unpair(ctx, appKey);
  }

  // State() returns a copy, so mu is free again when Scan starts.
  void rescan() override { svc_.library().Scan(svc_.State().MusicDir); }

  Status setAutostart(bool on) override { return svc_.SetAutostart(on); }

 private:
  Service& svc_;
};

}  // namespace

std::shared_ptr<SetupControls> serviceControls(Service& svc) {
  return std::make_shared<ServiceControls>(svc);
}

}  // namespace lumaro
