// Placeholder until direct connections land.
#include "peers/peers.hpp"

namespace lumaro {

void Peers::HandleOffer(const Context&, const Relay&, const std::string&, const std::string&,
                        const std::string&, const SignedPayload&) {}
void Peers::CloseApp(const std::string&) {}
std::int64_t Peers::Count() const {
  return 0;
}

}  // namespace lumaro
