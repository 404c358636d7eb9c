// Placeholder until the relay loop lands.
#include "app/service.hpp"
#include "relay/relay_client.hpp"

namespace lumaro {

void Service::runRelay(const Context& shutdown) {
  // Blocks the calling thread in waits of an hour until sleepFor returns true; a wait that returns
  // false just starts the next.
  while (!shutdown.sleepFor(std::chrono::hours(1))) {
  }
}

void Service::setRelayState(bool, const std::string&, bool) {}
void Service::syncPairedApps(const std::optional<std::vector<std::string>>&) {}
void Service::handleMessage(const Context&, const Relay&, const std::string&, const std::string&,
                            const std::string&) {}

}  // namespace lumaro
