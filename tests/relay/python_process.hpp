// Runs a Python helper (the development relay or an HTTP fixture) on a free loopback port for
// the length of a test, with Debian's interpreter, which has python3-nacl.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace lumaro::testing {

class PythonProcess {
 public:
  /** Starts `/usr/bin/python3 script args...` and reads its first output line, which must be
   *  "listening <address>". */
  PythonProcess(const std::string& script, const std::vector<std::string>& args = {});
  ~PythonProcess();
  PythonProcess(const PythonProcess&) = delete;
  PythonProcess& operator=(const PythonProcess&) = delete;

  /** The address the program announced, empty when it failed to start. */
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

/** The development relay, started with `--port 0` plus `args`. */
std::unique_ptr<PythonProcess> startDevRelay(const std::vector<std::string>& args = {});

/** POSTs `body` to `url` with plain HTTP (no signature) and returns the answer's body. */
std::string postJson(const std::string& url, const std::string& body);

}  // namespace lumaro::testing
