// The relay's counters, written in the Prometheus text format for GET /metrics.
//
// Not thread-safe: the relay's event loop owns them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "relayd/protocol.hpp"

namespace lumaro::relayd {

struct Metrics {
  std::array<std::uint64_t, kEndpointCount> requests{};
  /** Refusals by their error code ("rate_limited", "bad_signature", ...). */
  std::map<std::string, std::uint64_t> refusals;
  std::uint64_t messagesQueued = 0;
  std::uint64_t messagesDelivered = 0;
  std::uint64_t pairings = 0;
  std::uint64_t storeFailures = 0;
  std::uint64_t connectionsAccepted = 0;
  std::uint64_t connectionsClosedForRoom = 0;
  // Gauges, set by their owners.
  std::int64_t heldPolls = 0;
  std::int64_t openConnections = 0;
  std::int64_t knownKeys = 0;

  void refused(const std::string& code) { ++refusals[code]; }
  std::string prometheusText() const;
};

}  // namespace lumaro::relayd
