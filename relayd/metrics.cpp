/*
 * Writes the relay's counters and gauges as Prometheus text, each metric as a HELP and TYPE header
 * followed by its samples. The labelled families, requests and refusals, are looped over by hand,
 * and the metrics with one value go through a small lambda. It only reads the Metrics fields, so
 * calling it resets nothing.
 */
#include "relayd/metrics.hpp"

#include <fmt/format.h>

namespace lumaro::relayd {
namespace {

// Call it once per metric, before the samples: the format allows one HELP and one TYPE line for a
// name. `help` is written unescaped and must stay on one line.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::string Metrics::prometheusText() const {
  std::string out;
  family(out, "lumarorelay_requests_total", "counter", "Signed requests received, by endpoint.");
  for (std::size_t i = 0; i < kEndpointCount; ++i) {
    out += fmt::format("lumarorelay_requests_total{{endpoint=\"{}\"}} {}\n",
                       signedPath(static_cast<Endpoint>(i)), requests[i]);
  }
  family(out, "lumarorelay_refusals_total", "counter", "Requests refused, by reason.");
  // Before the first refusal the map is empty and only the header is written; a reason's sample
  // appears once it has been counted.
  for (const auto& [code, count] : refusals) {
    out += fmt::format("lumarorelay_refusals_total{{reason=\"{}\"}} {}\n", code, count);
  }
  // `value` is auto because the counters are unsigned and the gauges signed.
  auto single = [&](std::string_view name, std::string_view type, std::string_view help,
                    auto value) {
    family(out, name, type, help);
    out += fmt::format("{} {}\n", name, value);
  };
  single("lumarorelay_messages_queued_total", "counter", "Messages accepted into a mailbox.",
         messagesQueued);
  single("lumarorelay_messages_delivered_total", "counter", "Messages handed to a poll.",
         messagesDelivered);
  single("lumarorelay_pairings_total", "counter", "Pairings made by a join.", pairings);
  single("lumarorelay_store_failures_total", "counter", "Store operations that failed.",
         storeFailures);
  single("lumarorelay_connections_accepted_total", "counter", "Connections accepted.",
         connectionsAccepted);
  single("lumarorelay_connections_closed_for_room_total", "counter",
         "Idle connections closed to make room for new ones.", connectionsClosedForRoom);
  single("lumarorelay_held_polls", "gauge", "Polls waiting for a message now.", heldPolls);
  single("lumarorelay_open_connections", "gauge", "Connections open now.", openConnections);
  single("lumarorelay_known_keys", "gauge", "Keys with state in this process.", knownKeys);
  return out;
}

}  // namespace lumaro::relayd
