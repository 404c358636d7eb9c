// The manual page lumaroserver(1), made from the options table so that it never tells of an
// option the program doesn't have, nor leaves one out.
#pragma once

#include <string>

namespace lumaro {

/** The page in roff with the man macros, for `version` of the program. */
std::string manPage(const std::string& version);

}  // namespace lumaro
