// A throwaway PostgreSQL cluster for the tests of the shared relay store (Linux only).
//
// It is made with Debian's initdb and pg_ctl (postgresql-15) in a temporary folder, listens on
// 127.0.0.1 on a free port and on a unix socket in that folder, and is stopped and removed with
// the object. No system PostgreSQL service is used or touched. PostgreSQL refuses to run as root,
// so when the tests run as root (CI does) its programs run as the `postgres` system user, which
// owns the folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro::testing {

class PostgresCluster {
 public:
  /** Makes and starts the cluster; error() tells why when that failed. */
  PostgresCluster();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  /** Empty when the cluster was made and started; else the reason, with the programs' output. */
  const std::string& error() const { return error_; }

  /** libpq's connection string for `database`, over TCP on 127.0.0.1. */
  std::string conninfo(const std::string& database = "postgres") const;

  Status start();
  /** A fast stop (sessions ended, a clean shutdown), or with `immediate` the way a crash ends
   *  it (committed work then comes back from the write-ahead log at the next start). */
  Status stop(bool immediate = false);
  bool running() const { return running_; }

  /** Runs `sql` with psql in `database`; the rows as psql prints them unaligned, one a line. */
  Result<std::string> sql(const std::string& sql, const std::string& database = "postgres");
  /** A new, empty database with a name of its own. */
  Result<std::string> createDatabase();

 private:
  Status run(const std::vector<std::string>& argv, bool asServerUser, const std::string& what,
             std::string* output = nullptr);

  TempDir dir_;
  std::string error_;
  int port_ = 0;
  bool running_ = false;
  bool asServerUser_ = false;
  int databases_ = 0;
  int runs_ = 0;
};

}  // namespace lumaro::testing
