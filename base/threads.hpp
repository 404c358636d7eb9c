// Starting threads. The system may refuse a thread (out of threads or memory, where std::thread
// throws std::system_error); whatever starts one goes through startThread, which makes the
// refusal an error for the caller to report or work around, never an exception that ends the
// program. Code that starts threads takes a StartThread, so that tests can refuse them.
//
// Thread safety: startThread may be called from any thread.
#pragma once

#include <functional>
#include <thread>

#include "base/result.hpp"

namespace lumaro {

/** Starts one thread running its argument; may throw like std::thread's constructor. */
using StartThread = std::function<std::thread(std::function<void()>)>;

/** std::thread's own start. */
std::thread systemThread(std::function<void()> body);

/** `body` running on a thread from `start`; an error saying why when none could be started,
 *  and then `body` never runs. */
Result<std::thread> startThread(const StartThread& start, std::function<void()> body);

}  // namespace lumaro
