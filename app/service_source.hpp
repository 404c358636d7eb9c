// The phones' view of the running server: its name and its music library, as the direct
// connections read them.
#pragma once

#include <memory>

#include "peers/request_source.hpp"

namespace lumaro {

class Service;

/** The source over the program's Service; the Service must outlive it. */
std::shared_ptr<RequestSource> serviceSource(Service& svc);

}  // namespace lumaro
