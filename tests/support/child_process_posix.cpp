/*
 * Starts a child program with fork and execve, exchanges lines with it over two pipes, and
 * collects its exit status. The constructor prepares arguments, environment and descriptors, then
 * leaves the process id and the parent's pipe ends in Impl, where the other methods find them.
 * Once wait has reaped the child and stored its status, neither signal nor the destructor uses the
 * process id again.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/support/child_process.hpp"

extern char** environ;

namespace lumaro::testing {

namespace fs = std::filesystem;

struct ChildProcess::Impl {
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
  // Set once the child has been reaped; from then on the system may give its pid to another
  // process.
  std::optional<int> exitStatus;
  // Bytes read from the child but not yet returned by readLine, which may end in half a line.
  std::string buffer;
};

namespace {

int openForChild(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) : impl_(std::make_unique<Impl>()) {
  // Everything the child needs is prepared before the fork: after it, the child may only make
  // system calls, since the test program has other threads.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" belongs to the comparison, so a change to HOME does not drop HOMEDIR.
    for (const auto& [name, value] : options.env)
      replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : options.env)
    env.push_back(name + "=" + value);
  // These pointers lead into the strings of options.argv and env, so neither vector may change
  // before execve.
  std::vector<char*> argvPtr, envPtr;
  for (auto& a : options.argv)
    argvPtr.push_back(a.data());
  argvPtr.push_back(nullptr);
  for (auto& e : env)
    envPtr.push_back(e.data());
  envPtr.push_back(nullptr);

  // Close-on-exec applies to these descriptors but not to their dup2 copies, so the program keeps
  // just its standard streams.
  const int outFd = options.stdoutFile ? openForChild(*options.stdoutFile) : -1;
  const int errFd = options.stderrFile ? openForChild(*options.stderrFile) : -1;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (options.pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return;
  const pid_t parent = ::getpid();

  impl_->pid = ::fork();
  if (impl_->pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so the child checks
    // and leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
    if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
    if (options.closeStderr) ::close(STDERR_FILENO);
    // Coming after the file redirection, the pipes win over stdoutFile when both are given.
    if (options.pipes) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
    }
    ::execve(argvPtr[0], argvPtr.data(), envPtr.data());
    ::_exit(127);
  }
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  // The parent must drop the child's ends: while it held out[1] itself, reading would never reach
  // end of file.
  if (options.pipes) {
    ::close(in[0]);
    ::close(out[1]);
    impl_->toChild = in[1];
    impl_->fromChild = out[0];
  }
}

ChildProcess::~ChildProcess() {
  if (impl_->toChild >= 0) ::close(impl_->toChild);
  if (impl_->fromChild >= 0) ::close(impl_->fromChild);
  if (impl_->pid > 0 && !impl_->exitStatus) {
    ::kill(impl_->pid, SIGKILL);
    ::waitpid(impl_->pid, nullptr, 0);
  }
}

bool ChildProcess::started() const {
  return impl_->pid > 0;
}

bool ChildProcess::signal(int sig) {
  return impl_->pid > 0 && !impl_->exitStatus && ::kill(impl_->pid, sig) == 0;
}

bool ChildProcess::writeLine(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(impl_->toChild, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto at = impl_->buffer.find('\n'); at != std::string::npos) {
      std::string line = impl_->buffer.substr(0, at);
      impl_->buffer.erase(0, at + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || impl_->fromChild < 0) return std::nullopt;
    pollfd p{impl_->fromChild, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(impl_->fromChild, chunk, sizeof chunk);
    // End of file or an error; an unfinished last line stays in buffer and is not returned.
    if (n <= 0) return std::nullopt;
    impl_->buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!impl_->exitStatus && impl_->pid > 0) {
    int status = 0;
    if (::waitpid(impl_->pid, &status, WNOHANG) == impl_->pid) {
      // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 =
      // 137.
      impl_->exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return impl_->exitStatus;
}

std::string hostPath(const fs::path& path) {
  return path.string();
}

bool underWine() {
  return false;
}

fs::path serverBinary() {
  return fs::path(LUMARO_BINARY_DIR) / "lumaroserver";
}

std::vector<std::pair<std::string, std::string>> homeEnvironment(const fs::path& home) {
  return {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "xdg").string()}};
}

}  // namespace lumaro::testing
