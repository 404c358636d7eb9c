// Runs the server binary as a child process for tests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace lumaro::testing {

inline std::filesystem::path serverBinary() {
  return std::filesystem::path(LUMARO_BINARY_DIR) / "lumaroserver";
}

// Owns one child process from construction to destruction. A test may signal it and wait for it; a
// child whose end was not collected by wait() is killed by the destructor.
class ServerProcess {
 public:
  /** Starts the server with `args`, HOME and XDG_CONFIG_HOME set to `home`, and standard output
   *  and error sent to files under `home`. */
  ServerProcess(const std::vector<std::string>& args, const std::filesystem::path& home)
      : stdoutPath_(home / "stdout.txt"), stderrPath_(home / "stderr.txt") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // The inherited values are left out because the test's own are appended below, and a name
      // that occurs twice would leave it open which one the server reads.
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_CONFIG_HOME=", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "xdg").string());
    std::vector<std::string> argv{serverBinary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These arrays point into the strings of argv and env, so neither vector may change until the
    // spawn. Both must end in a null pointer.
    std::vector<char*> argvPtr, envPtr;
    for (auto& a : argv)
      argvPtr.push_back(a.data());
    argvPtr.push_back(nullptr);
    for (auto& e : env)
      envPtr.push_back(e.data());
    envPtr.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn(&pid_, argvPtr[0], &actions, nullptr, argvPtr.data(), envPtr.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServerProcess() {
    // Once wait() has collected the child, its process id may be reused, so neither call below may
    // run then.
    if (!exitStatus_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Returns without waiting for the effect; wait() tells how the child ended.
  void signal(int sig) { ::kill(pid_, sig); }

  /** The exit status, or none when the process is still running after `timeout`. */
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!exitStatus_) {
      int status = 0;
      // WNOHANG makes the call return 0 while the child still runs, so the loop can watch the
      // deadline.
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // Follows the shell's convention: exit(3) gives 3, an end by SIGTERM (15) gives 143.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      // Checked after waitpid, so even a timeout of zero looks at the child once.
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exitStatus_;
  }

  const std::filesystem::path& stdoutPath() const { return stdoutPath_; }
  const std::filesystem::path& stderrPath() const { return stderrPath_; }

 private:
  pid_t pid_ = -1;
  // Empty until wait() has collected the child; later calls of wait() return it without asking the
  // system again.
  std::optional<int> exitStatus_;
  std::filesystem::path stdoutPath_;
  std::filesystem::path stderrPath_;
};

}  // namespace lumaro::testing
