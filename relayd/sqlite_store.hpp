// The embedded store: one SQLite file in the relay's data folder, for one relay process.
//
// SQLite's calls block, so they run on one thread of the store's own, in the order they were
// asked; completions are posted back to the relay's event loop. The file is opened in WAL mode
// with synchronous=NORMAL... (see sqlite_store.cpp for why that is durable enough).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/result.hpp"
#include "relayd/store.hpp"

namespace lumaro::relayd {

/** Opens (creating when missing) the store in `file`. Fails with SQLite's own text when the file
 *  can't be opened or is not a store of this relay. */
Result<std::unique_ptr<Store>> openSqliteStore(boost::asio::io_context& loop,
                                               const std::string& file);

}  // namespace lumaro::relayd
