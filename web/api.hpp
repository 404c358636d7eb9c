// The setup page's API: a table of routes behind a guard that refuses every request that does
// not come from a page of this very server (DNS rebinding and cross-site requests).
#pragma once

#include <string>

#include "web/http_server.hpp"

namespace lumaro {

class Service;

/** The one request handler of the setup-page server. `port` is the port text the server was
 *  bound with; it decides the allowed "Host" values. */
HttpHandler webHandler(Service& svc, const std::string& port);

}  // namespace lumaro
