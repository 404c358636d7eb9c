// The registry of direct connections (placeholder until direct connections land).
#pragma once

#include <cstdint>
#include <string>

#include "app/context.hpp"

namespace lumaro {

class Relay;
class Service;
struct SignedPayload;

class Peers {
 public:
  explicit Peers(Service& svc) : svc_(svc) {}
  void HandleOffer(const Context& ctx, const Relay& relay, const std::string& appKey,
                   const std::string& appName, const std::string& session,
                   const SignedPayload& envelope);
  void CloseApp(const std::string& appKey);
  std::int64_t Count() const;

 private:
  Service& svc_;
};

}  // namespace lumaro
