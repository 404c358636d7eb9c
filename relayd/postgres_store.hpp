// The shared store: PostgreSQL, for several relay processes behind one load balancer.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/result.hpp"
#include "relayd/store.hpp"

namespace lumaro::relayd {

/** Connects to the database named by `conninfo` (libpq's connection string) and creates the
 *  relay's tables when missing. `connections` is the size of the process's connection pool. */
Result<std::unique_ptr<Store>> openPostgresStore(boost::asio::io_context& loop,
                                                 const std::string& conninfo,
                                                 std::size_t connections = 4);

}  // namespace lumaro::relayd
