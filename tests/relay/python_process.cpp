/*
 * Starts a Python program as a child process, learns from its first output line where it listens,
 * and stops it when the object is destroyed. The constructor blocks until that line or the end of
 * the pipe arrives, so the address can be used right after it returns. A separate blocking HTTP
 * POST lets tests question such a helper.
 */
#include "tests/relay/python_process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace lumaro::testing {

PythonProcess::PythonProcess(const std::string& script, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return;
  std::vector<std::string> argv = {"/usr/bin/python3", script};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers lead into the strings of argv, so argv must not change between here and execv.
  std::vector<char*> raw;
  for (std::string& a : argv)
    raw.push_back(a.data());
  raw.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // The helper must not outlive a test program that crashes: it would keep serving and hold
    // the program's output open.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(raw[0], raw.data());
    _exit(127);
  }
  // While the parent held this end open, a child that dies early would never cause an end of file,
  // and the read loop would hang.
  close(out[1]);

  // The first line is "listening <address>"; the program writes nothing after it.
  std::string line;
  char c;
  while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n')
    line.push_back(c);
  close(out[0]);
  const std::string prefix = "listening ";
  if (line.rfind(prefix, 0) == 0) address_ = line.substr(prefix.size());
}

PythonProcess::~PythonProcess() {
  // A failed pipe or fork leaves pid_ at -1, and kill(-1) would signal every process the user may
  // signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Reaps the child, which would otherwise stay a zombie.
  waitpid(pid_, &status, 0);
}

std::unique_ptr<PythonProcess> startDevRelay(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--port", "0"};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<PythonProcess>(std::string(LUMARO_SOURCE_DIR) + "/tools/relay/relay.py",
                                         all);
}

namespace {
std::size_t appendTo(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl aborts the transfer when a write callback returns another count.
  return size * count;
}
}  // namespace

std::string postJson(const std::string& url, const std::string& body) {
  std::string answer;
  CURL* handle = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer, so body must live until the transfer ends.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendTo);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(handle);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return answer;
}

}  // namespace lumaro::testing
