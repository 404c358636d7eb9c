// The manual page lumarorelay(8), made from the relay's options table so that it never tells of
// an option the program doesn't have, nor leaves one out.
#pragma once

#include <string>

namespace lumaro::relayd {

/** The page in roff with the man macros, for `version` of the program. */
std::string relayManPage(const std::string& version);

}  // namespace lumaro::relayd
