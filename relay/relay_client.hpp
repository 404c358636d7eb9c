// The relay client (placeholder until the relay client lands).
#pragma once

#include <string>

namespace lumaro {

class Relay {
 public:
  Relay(std::string baseUrl, std::string privateKey64)
      : BaseURL(std::move(baseUrl)), Key(std::move(privateKey64)) {}
  std::string BaseURL;
  std::string Key;
};

}  // namespace lumaro
