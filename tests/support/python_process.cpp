// The server and the Python helpers as child programs.
#include <curl/curl.h>
#include <signal.h>

#include "tests/support/child_process.hpp"

namespace lumaro::testing {

namespace fs = std::filesystem;

// The base class is built before the members, so the lambda works out its paths from `home`;
// stdoutPath_ and stderrPath_ don't exist yet at that point.
ServerProcess::ServerProcess(const std::vector<std::string>& args, const fs::path& home,
                             bool closeStderr)
    : ChildProcess([&] {
        ChildOptions options;
        options.argv = {serverBinary().string()};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env = homeEnvironment(home);
        options.stdoutFile = home / "stdout.txt";
        // With stderr closed no file is set for it, though stderrPath_ still names one.
        if (closeStderr) {
          options.closeStderr = true;
        } else {
          options.stderrFile = home / "stderr.txt";
        }
        return options;
      }()),
      stdoutPath_(home / "stdout.txt"),
      stderrPath_(home / "stderr.txt") {}

// Blocks until the script prints its first line, for up to 60 seconds.
PythonProcess::PythonProcess(const std::string& script, const std::vector<std::string>& args)
    : child_([&] {
        ChildOptions options;
        options.argv = {"/usr/bin/python3", script};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.pipes = true;
        return options;
      }()) {
  // The first line is "listening <address>"; the program writes nothing after it.
  const std::optional<std::string> line = child_.readLine(std::chrono::seconds(60));
  const std::string prefix = "listening ";
  if (line && line->rfind(prefix, 0) == 0) address_ = line->substr(prefix.size());
}

PythonProcess::~PythonProcess() {
  (void)child_.signal(SIGTERM);
  (void)child_.wait(std::chrono::seconds(10));
}

// Port 0 by convention asks for any free port, so callers must take the address from the line the
// script prints.
std::unique_ptr<PythonProcess> startDevRelay(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--port", "0"};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<PythonProcess>(std::string(LUMARO_SOURCE_DIR) + "/tools/relay/relay.py",
                                         all);
}

namespace {

// libcurl may deliver the answer in several pieces, hence the append. Returning any other number
// than the bytes received would make it abort the transfer.
std::size_t appendTo(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string postJson(const std::string& url, const std::string& body) {
  std::string answer;
  CURL* handle = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer here, so `body` has to outlive the transfer.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendTo);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(handle);
  // The handle refers to this list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return answer;
}

}  // namespace lumaro::testing
