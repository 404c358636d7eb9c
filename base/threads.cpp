/*
 * Runs the given starter inside a try block, so that a std::exception it throws comes back as an
 * Error carrying its text.
 */
#include "base/threads.hpp"

#include <exception>
#include <string>

namespace lumaro {

std::thread systemThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

Result<std::thread> startThread(const StartThread& start, std::function<void()> body) {
  try {
    return start(std::move(body));
  } catch (const std::exception& e) {
    return Error(std::string("the system refused a new thread (") + e.what() + ")");
  }
}

}  // namespace lumaro
