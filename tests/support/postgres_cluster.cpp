/*
 * Drives PostgreSQL's own command line programs to make, start, stop and query a private server
 * for tests. The constructor checks that the programs exist, settles which system user runs them,
 * makes the data folder and calls start(); the first step that fails leaves its reason in error_
 * and ends the work. Each program goes through run(), which turns its exit status and output into
 * a Status. start() and stop() keep running_ in step with the server, and the port chosen in
 * start() is what sql() and conninfo() connect to.
 */
#include "tests/support/postgres_cluster.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/child_process.hpp"

namespace lumaro::testing {

namespace fs = std::filesystem;

namespace {

// The programs are called by full path, so PATH has no say in which PostgreSQL version the tests
// use.
const fs::path kBin = "/usr/lib/postgresql/15/bin";
// initdb makes this name the cluster's superuser; conninfo() and sql() log in with it, so all
// three must use the same one.
const std::string kUser = "relaytest";

/** A port on 127.0.0.1 that nothing listens on now. Another program may take it before the
 *  server does; start() then tries another. */
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one at bind;
  // getsockname then tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    // The port is held in network byte order: the bytes 0x1F 0x90 mean 8080, but read as they
    // stand on a little-endian machine they would give 36895.
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  // Still 0 when bind or getsockname failed. The socket is closed by now, so the server can take
  // the port.
  return port;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

}  // namespace

PostgresCluster::PostgresCluster() {
  if (!fs::exists(kBin / "initdb") || !fs::exists(kBin / "pg_ctl")) {
    error_ = "PostgreSQL 15's programs are missing from " + kBin.string() +
             " (install Debian's postgresql-15)";
    return;
  }
  if (::geteuid() == 0) {
    // initdb and the server refuse root: the folder goes to the postgres system user.
    const passwd* user = ::getpwnam("postgres");
    if (user == nullptr) {
      error_ = "running as root, and there is no postgres system user to run PostgreSQL as";
      return;
    }
    // Set before the first run(), which reads it to decide whether to switch users.
    asServerUser_ = true;
    // Must come before initdb, which as the postgres user has to create the data folder inside
    // this one.
    if (::chown(dir_.path().c_str(), user->pw_uid, user->pw_gid) != 0) {
      error_ = "can't give " + dir_.str() + " to the postgres user";
      return;
    }
  }
  const std::string data = (dir_ / "data").string();
  // Trust authentication is what lets sql() and conninfo() do without a password. The C locale
  // makes text sort by byte value, whatever the machine's own locale is.
  if (Status made =
          run({(kBin / "initdb").string(), "--pgdata=" + data, std::string("--username=") + kUser,
               "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync", "--no-instructions"},
              true, "initdb");
      !made) {
    error_ = made.message();
    return;
  }
  if (Status started = start(); !started) error_ = started.message();
}

PostgresCluster::~PostgresCluster() {
  // An immediate stop will do, since the data is thrown away. dir_ is destroyed only after this
  // body, so the server is told to stop before its files are removed.
  if (running_) (void)stop(true);
}

// `database` goes in unquoted, so it must be a plain name without spaces or quotes.
std::string PostgresCluster::conninfo(const std::string& database) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + kUser + " dbname=" + database +
         " connect_timeout=5";
}

Status PostgresCluster::start() {
  if (running_) return Status::success();
  const fs::path conf = dir_ / "data" / "postgresql.auto.conf";
  Status last = Status::failure("no free port");
  // The port is chosen here once; later starts (a restart in a test) keep it, so that the
  // connection strings handed out stay valid.
  for (int attempt = 0; attempt < (port_ == 0 ? 5 : 1); ++attempt) {
    if (port_ == 0 || attempt > 0) port_ = freePort();
    {
      // postgresql.auto.conf is read last; root may write it, the file stays the server user's.
      std::ofstream out(conf, std::ios::trunc);
      // Truncating the file also drops what ALTER SYSTEM stored there, so each start begins from
      // these settings alone. Without fsync, an immediate stop still keeps committed work: the
      // system holds the written log after the server's processes end.
      out << "listen_addresses = '127.0.0.1'\n"
          << "port = " << port_ << "\n"
          << "unix_socket_directories = '" << dir_.str() << "'\n"
          << "fsync = off\n"  // a crash of the machine is no concern here; speed is
          << "full_page_writes = off\n"
          << "shared_buffers = 16MB\n"
          << "max_connections = 60\n";
      if (!out) return Status::failure("can't write " + conf.string());
    }
    // With -w pg_ctl returns once the server is ready or 60 seconds have passed. That is less than
    // run()'s 120, so pg_ctl can report its own timeout.
    last = run({(kBin / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-l",
                (dir_ / "server.log").string(), "-w", "-t", "60", "start"},
               true, "pg_ctl start");
    if (last) {
      running_ = true;
      return last;
    }
  }
  return Status::failure(last.message() + "\nserver log:\n" + readFile(dir_ / "server.log"));
}

Status PostgresCluster::stop(bool immediate) {
  if (!running_) return Status::success();
  Status stopped = run({(kBin / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m",
                        immediate ? "immediate" : "fast", "-w", "-t", "60", "stop"},
                       true, "pg_ctl stop");
  // A failed stop leaves running_ set, so the destructor tries once more.
  if (stopped) running_ = false;
  return stopped;
}

// -X skips the user's psqlrc, and -q, -A and -t leave bare rows: SELECT 1, 'a' gives "1|a". A
// failing statement ends psql with a non-zero status, which run() turns into the error. Trimming
// also takes spaces and empty rows off the end of the result.
Result<std::string> PostgresCluster::sql(const std::string& sql, const std::string& database) {
  std::string output;
  if (Status done =
          run({(kBin / "psql").string(), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
               "127.0.0.1", "-p", std::to_string(port_), "-U", kUser, "-d", database, "-c", sql},
              false, "psql", &output);
      !done) {
    return done.error();
  }
  return trimmed(output);
}

Result<std::string> PostgresCluster::createDatabase() {
  // The number goes up before the attempt, so a name is not used twice even when a creation fails:
  // relay_1, relay_2 and so on.
  const std::string name = "relay_" + std::to_string(++databases_);
  // Copying the small template's files is faster here than writing it through the log.
  if (Result<std::string> made = sql("CREATE DATABASE " + name + " STRATEGY FILE_COPY"); !made)
    return made.error();
  return name;
}

Status PostgresCluster::run(const std::vector<std::string>& argv, bool asServerUser,
                            const std::string& what, std::string* output) {
  ChildOptions options;
  // Both must hold: the caller wants the server's user, and the tests run as root. psql passes
  // false and stays the tests' own user.
  if (asServerUser && asServerUser_) {
    // setpriv changes the user in place (no PAM session, no extra process to outlive).
    options.argv = {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups",
                    "--"};
  }
  options.argv.insert(options.argv.end(), argv.begin(), argv.end());
  // Numbered files keep the output of earlier runs in the folder until the cluster is gone.
  const int n = ++runs_;
  options.stdoutFile = dir_ / ("run" + std::to_string(n) + ".out");
  options.stderrFile = dir_ / ("run" + std::to_string(n) + ".err");
  ChildProcess child(options);
  if (!child.started()) return Status::failure(what + ": can't start " + options.argv.front());
  const std::optional<int> status = child.wait(std::chrono::seconds(120));
  const std::string out = readFile(*options.stdoutFile);
  const std::string err = readFile(*options.stderrFile);
  // Filled before the status is looked at, so the caller gets the output of a failed run too.
  if (output != nullptr) *output = out;
  if (!status) return Status::failure(what + " did not end within two minutes");
  if (*status != 0) {
    // Standard output stands in when the program wrote nothing to standard error.
    return Status::failure(what + " failed (status " + std::to_string(*status) +
                           "): " + trimmed(err.empty() ? out : err));
  }
  return Status::success();
}

}  // namespace lumaro::testing
