// Placeholder until pairing lands.
#include "app/service.hpp"
#include "relay/relay_client.hpp"

namespace lumaro {

// Both arguments are ignored: the call fails with this text and changes no state.
Result<std::string> Service::Pair(const Context&, const std::string&) {
  return Error("pairing is not available yet");
}

Status Service::Unpair(const Context&, const std::string&) {
  return Status();
}

}  // namespace lumaro
