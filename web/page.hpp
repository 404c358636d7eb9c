// The setup page, built into the program from web/index.html.
#pragma once

#include <string>

namespace lumaro {

std::string setupPageHtml();

}  // namespace lumaro
