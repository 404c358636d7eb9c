// Child programs for tests: the server binary, test peers written in other languages, and the
// Python helpers (the development relay, HTTP fixtures). child_process_posix.cpp and
// child_process_win.cpp implement it.
//
// On Windows (under wine) a program whose path ends in ".exe" is started as a Windows program;
// any other is a program of the Linux host (Debian's python3, ffmpeg), started by the broker
// that runs the test program (child_broker.py), with Windows paths among its arguments and
// environment values passed as the Unix paths they stand for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumaro::testing {

struct ChildOptions {
  /** The program (a full path) and its arguments. */
  std::vector<std::string> argv;
  /** Environment variables to set or replace; the rest of the test's environment is kept. */
  std::vector<std::pair<std::string, std::string>> env;
  /** Standard output and error go to these files when set, else they stay the test's own. */
  std::optional<std::filesystem::path> stdoutFile;
  std::optional<std::filesystem::path> stderrFile;
  /** Connects the child's standard input and output to writeLine and readLine. */
  bool pipes = false;
  /** Starts the child with its standard error stream closed, as some service managers do. */
  bool closeStderr = false;
};

/** A running child program. It is killed if it is still running when this object ends, and it
 *  never outlives the test program, even one that crashes. */
class ChildProcess {
 public:
  explicit ChildProcess(ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const;
  /** Sends a signal (SIGTERM, SIGINT, ...) to the child; false when it could not be delivered.
   *  A Windows program has no signals: it is asked to stop with WM_CLOSE to its windows (none
   *  exist under wine without a display), and SIGKILL ends it at once. */
  bool signal(int sig);

  /** Writes `line` and a line feed to the child's standard input. */
  bool writeLine(const std::string& line);
  /** The next line of the child's standard output without its line feed, or nothing when the
   *  child ends its output or `limit` passes first. */
  std::optional<std::string> readLine(std::chrono::milliseconds limit);

  /** The exit status (128 + the signal's number for a child ended by a signal), or nothing
   *  when the child is still running after `timeout`. */
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/** `path` as programs of the Linux host see it, for their arguments inside a text (a shell
 *  command): the path itself, or under wine the Unix path that the Windows one stands for. */
std::string hostPath(const std::filesystem::path& path);

/** Whether this test program runs under wine (Windows behaviour that wine does not show is then
 *  named in the test and skipped). */
bool underWine();

/** The server binary of this build. */
std::filesystem::path serverBinary();

/** The environment that makes `home` the user's home folder for a child program, with its
 *  settings folder at "xdg" in it: HOME and XDG_CONFIG_HOME, on Windows USERPROFILE and
 *  APPDATA. */
std::vector<std::pair<std::string, std::string>> homeEnvironment(const std::filesystem::path& home);

/** The server binary run with `args`, homeEnvironment(`home`), and standard output and error sent
 *  to stdout.txt and stderr.txt in `home`. */
class ServerProcess : public ChildProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, const std::filesystem::path& home,
                bool closeStderr = false);

  const std::filesystem::path& stdoutPath() const { return stdoutPath_; }
  const std::filesystem::path& stderrPath() const { return stderrPath_; }

 private:
  std::filesystem::path stdoutPath_;
  std::filesystem::path stderrPath_;
};

/** A Python helper on a free loopback port for the length of a test, with Debian's interpreter
 *  (which has python3-nacl): `/usr/bin/python3 script args...`, whose first output line must be
 *  "listening <address>". */
class PythonProcess {
 public:
  PythonProcess(const std::string& script, const std::vector<std::string>& args = {});
  ~PythonProcess();
  PythonProcess(const PythonProcess&) = delete;
  PythonProcess& operator=(const PythonProcess&) = delete;

  /** The address the program announced, empty when it failed to start. */
  const std::string& address() const { return address_; }

 private:
  ChildProcess child_;
  std::string address_;
};

/** The development relay, started with `--port 0` plus `args`. */
std::unique_ptr<PythonProcess> startDevRelay(const std::vector<std::string>& args = {});

/** POSTs `body` to `url` with plain HTTP (no signature) and returns the answer's body. */
std::string postJson(const std::string& url, const std::string& body);

}  // namespace lumaro::testing
