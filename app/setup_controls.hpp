// The setup page's controls over the program's Service.
#pragma once

#include <memory>

#include "web/api.hpp"

namespace lumaro {

class Service;

/** The controls over `svc`, which must outlive them. */
std::shared_ptr<SetupControls> serviceControls(Service& svc);

}  // namespace lumaro
