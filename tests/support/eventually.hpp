// Waiting in tests for something that happens on another thread.
#pragma once

#include <chrono>
#include <functional>

namespace lumaro::testing {

/** Waits until `condition` holds, checking every few milliseconds; whether it held. The limit
 *  only turns a hang into a failure, so it is generous. */
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace lumaro::testing
