// Child programs on Windows: Windows programs through CreateProcessW, programs of the Linux
// host through the broker that runs the test program (child_broker.py).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/platform/win_text.hpp"
#include "tests/support/child_process.hpp"

namespace lumaro::testing {

namespace fs = std::filesystem;
using platform::win::narrow;
using platform::win::widen;

namespace {

// The Windows headers define no SIGKILL. A killed child reports 128 + 9 = 137, the same status the
// POSIX version gives.
constexpr int kSigKill = 9;

/** `argument` quoted so that the child's command-line parser gives it back unchanged. */
std::wstring quoteArgument(const std::wstring& argument) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  // Backslashes are held back until the next character is known, because they are special only in
  // front of a quote.
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote each backslash is doubled and one more escapes the quote itself: one
    // backslash and a quote become three backslashes and a quote. Before other characters the
    // count stays as it is.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // Trailing backslashes stand before the closing quote, so they are doubled to keep them from
  // escaping it.
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// Decides by the last four characters, in any case: "Tool.EXE" counts. The length check keeps the
// subtraction below from wrapping round for shorter names.
bool isWindowsProgram(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(), [](char c) { return std::tolower(c); });
  return end == ".exe";
}

std::wstring upper(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return towupper(c); });
  return text;
}

/** This program's environment with `changes` made (names compared without regard to case, as
 *  Windows does), as the sorted block CreateProcessW takes. */
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::wstring> entries;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    // The block is a run of zero-terminated strings closed by an empty one; each step skips a
    // string and its terminator.
    for (const wchar_t* e = strings; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring entry = e;
      const std::size_t equals = entry.find(L'=', 1);  // "=C:=C:\..." names start with '='
      bool replaced = false;
      for (const auto& [name, value] : changes)
        replaced = replaced || upper(entry.substr(0, equals)) == upper(widen(name));
      if (!replaced) entries.push_back(entry);
    }
    FreeEnvironmentStringsW(strings);
  }
  // Changes are added after the old entries of the same name were left out, so a replaced variable
  // appears once.
  for (const auto& [name, value] : changes)
    entries.push_back(widen(name) + L"=" + widen(value));
  std::sort(entries.begin(), entries.end(),
            [](const std::wstring& a, const std::wstring& b) { return upper(a) < upper(b); });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  // The second zero in a row marks the end of the whole block.
  block.push_back(L'\0');
  return block;
}

// Creates or empties the file with a handle the child can inherit. The sharing flags let the test
// read, or even delete, the file while the child still has it open.
HANDLE inheritableFile(const fs::path& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Gives the child its own inheritable handle and leaves the inheritance of this program's standard
// handle as it was. Returns null when there is no such handle or the copy fails; the caller closes
// the result.
HANDLE inheritableCopy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Sets the caller's variable to null, so closing the same variable twice does no harm.
void closeHandle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

/** The broker's address from LUMARO_CHILD_BROKER ("127.0.0.1:PORT"); port 0 when it is unset. */
sockaddr_in brokerAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const char* text = std::getenv("LUMARO_CHILD_BROKER");
  if (text == nullptr) return address;
  const std::string value = text;
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) return address;
  inet_pton(AF_INET, value.substr(0, colon).c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<u_short>(std::atoi(value.c_str() + colon + 1)));
  return address;
}

struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};

/** The top-level windows of process `pid`. */
std::vector<HWND> windowsOf(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{pid, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        // The callback captures nothing, so the search state reaches it through the LPARAM.
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == s->pid) s->found.push_back(window);
        // Going on after a match collects all windows of the process, not just the first.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

// Holds the state of either kind of child. A Windows program uses the process, job and pipe
// handles together with buffer; a Linux program uses the broker socket, received and lines. The
// methods tell them apart by whether broker is a valid socket.
struct ChildProcess::Impl {
  // A Windows program.
  HANDLE process = nullptr;
  // Closed last in the destructor, since closing it ends whatever still runs in the job.
  HANDLE job = nullptr;
  DWORD pid = 0;
  HANDLE toChild = nullptr;
  HANDLE fromChild = nullptr;
  // A Linux program, through the broker.
  SOCKET broker = INVALID_SOCKET;
  // Bytes from the broker that do not yet make up a whole message.
  std::string received;
  std::deque<std::string> lines;
  // No more lines will be added; those already queued can still be read.
  bool outputEnded = false;

  // Kept after the first result, so later wait calls answer at once and signal refuses to act.
  std::optional<int> exitStatus;
  bool started = false;
  std::string buffer;

  void startWindowsProgram(const ChildOptions& options);
  void startLinuxProgram(const ChildOptions& options);
  /** Reads the broker's messages for up to `limit`; false when the connection has ended. */
  bool pumpBroker(std::chrono::milliseconds limit);
  // Sends one JSON object per line; dump escapes newlines inside strings, so the newline added at
  // the end can only mean the end of a message.
  void sendToBroker(const nlohmann::json& message);
};

// Builds the command line, environment and standard handles, then starts the program inside a job.
// When a step fails, started stays false.
void ChildProcess::Impl::startWindowsProgram(const ChildOptions& options) {
  std::wstring commandLine;
  for (const std::string& argument : options.argv) {
    if (!commandLine.empty()) commandLine.push_back(L' ');
    commandLine += quoteArgument(widen(argument));
  }
  std::wstring environment = environmentBlock(options.env);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE childIn = nullptr, childOut = nullptr;
  if (options.pipes) {
    // CreatePipe makes both ends inheritable. The parent's two ends lose the flag below; otherwise
    // the child would hold a writing end of its own input and never see it end.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&childIn, &toChild, &inherit, 0) ||
        !CreatePipe(&fromChild, &childOut, &inherit, 0)) {
      return;
    }
    SetHandleInformation(toChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromChild, HANDLE_FLAG_INHERIT, 0);
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
  } else {
    startup.hStdOutput = options.stdoutFile ? inheritableFile(*options.stdoutFile)
                                            : inheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE));
  }
  // With closeStderr the handle stays null, so the child gets no error stream.
  if (!options.closeStderr) {
    startup.hStdError = options.stderrFile ? inheritableFile(*options.stderrFile)
                                           : inheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  }

  // The job ends the child with the test program, even one that crashes.
  job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // The job handle itself is not inheritable, so the child cannot keep the job alive.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job != nullptr) {
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  PROCESS_INFORMATION info{};
  const std::wstring program = widen(options.argv.at(0));
  // CreateProcessW may write into the command line, hence the modifiable buffer. Inheritance must
  // be on (TRUE), or the standard handles would not reach the child.
  if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr,
                     &startup, &info)) {
    process = info.hProcess;
    pid = info.dwProcessId;
    CloseHandle(info.hThread);
    if (job != nullptr) AssignProcessToJobObject(job, process);
    started = true;
  }
  // The child has its own copies now. If childOut stayed open here, readLine would never notice
  // that the child had closed its output.
  closeHandle(childIn);
  closeHandle(childOut);
  // With pipes this handle is childOut, which was closed just above and must not be closed twice.
  if (!options.pipes) closeHandle(startup.hStdOutput);
  closeHandle(startup.hStdError);
}

void ChildProcess::Impl::startLinuxProgram(const ChildOptions& options) {
  // Being static, this runs WSAStartup once, at the first start of a Linux program.
  static Winsock winsock;
  const sockaddr_in address = brokerAddress();
  if (address.sin_port == 0) return;  // not run by the broker
  broker = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (broker == INVALID_SOCKET) return;
  if (connect(broker, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    closesocket(broker);
    broker = INVALID_SOCKET;
    return;
  }
  nlohmann::json request = {{"argv", options.argv},
                            {"env", nlohmann::json::object()},
                            {"pipes", options.pipes},
                            {"closeStderr", options.closeStderr}};
  // Only the changes are sent, not this Windows program's whole environment.
  for (const auto& [name, value] : options.env)
    request["env"][name] = value;
  // JSON text must be UTF-8, while string() on Windows would use the active code page.
  const auto utf8 = [](const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  };
  if (options.stdoutFile) request["stdout"] = utf8(*options.stdoutFile);
  if (options.stderrFile) request["stderr"] = utf8(*options.stderrFile);
  sendToBroker(request);
  // The first answer says whether the program started.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits in slices of at most 500 ms until the start is reported, the connection ends or 30
  // seconds have passed.
  while (!started && broker != INVALID_SOCKET && std::chrono::steady_clock::now() < until) {
    if (!pumpBroker(std::chrono::milliseconds(500))) break;
  }
}

void ChildProcess::Impl::sendToBroker(const nlohmann::json& message) {
  const std::string data = message.dump() + "\n";
  std::size_t done = 0;
  // send may take only part of the data, so the loop goes on from where it stopped.
  while (broker != INVALID_SOCKET && done < data.size()) {
    const int n = send(broker, data.data() + done, static_cast<int>(data.size() - done), 0);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool ChildProcess::Impl::pumpBroker(std::chrono::milliseconds limit) {
  if (broker == INVALID_SOCKET) return false;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(broker, &readable);
  // 1500 ms becomes 1 second and 500000 microseconds.
  timeval wait{static_cast<long>(limit.count() / 1000),
               static_cast<long>(limit.count() % 1000) * 1000};
  // Nothing arrived in time, but the connection still stands, so the caller may try again.
  if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return true;
  char chunk[65536];
  const int n = recv(broker, chunk, sizeof chunk, 0);
  // Marking the output as ended lets readLine stop once the queued lines are used up.
  if (n <= 0) {
    closesocket(broker);
    broker = INVALID_SOCKET;
    outputEnded = true;
    return false;
  }
  received.append(chunk, static_cast<std::size_t>(n));
  // One read may bring several messages or half of one. Whole lines are handled here, and the rest
  // waits in received for the next call.
  for (std::size_t at; (at = received.find('\n')) != std::string::npos;) {
    // With exceptions turned off, bad JSON yields a discarded value, which the object check below
    // skips.
    const nlohmann::json message = nlohmann::json::parse(received.substr(0, at), nullptr, false);
    received.erase(0, at + 1);
    if (!message.is_object()) continue;
    if (message.contains("started")) started = true;
    if (message.contains("error")) outputEnded = true;
    if (message.contains("line")) lines.push_back(message["line"].get<std::string>());
    if (message.contains("eof")) outputEnded = true;
    if (message.contains("exit")) exitStatus = message["exit"].get<int>();
  }
  return true;
}

ChildProcess::ChildProcess(ChildOptions options) : impl_(std::make_unique<Impl>()) {
  if (options.argv.empty()) return;
  // The name's ending decides: the .exe from serverBinary starts directly, a name without it goes
  // to the broker.
  if (isWindowsProgram(options.argv[0])) {
    impl_->startWindowsProgram(options);
  } else {
    impl_->startLinuxProgram(options);
  }
}

ChildProcess::~ChildProcess() {
  closeHandle(impl_->toChild);
  closeHandle(impl_->fromChild);
  if (impl_->process != nullptr) {
    if (!impl_->exitStatus) {
      // TerminateProcess returns before the process is gone, so the destructor waits up to ten
      // seconds for the end.
      TerminateProcess(impl_->process, 128 + kSigKill);
      WaitForSingleObject(impl_->process, 10000);
    }
    closeHandle(impl_->process);
  }
  closeHandle(impl_->job);
  // The broker kills a Linux child when its connection closes.
  if (impl_->broker != INVALID_SOCKET) closesocket(impl_->broker);
}

bool ChildProcess::started() const {
  return impl_->started;
}

bool ChildProcess::signal(int sig) {
  if (!impl_->started || impl_->exitStatus) return false;
  if (impl_->broker != INVALID_SOCKET) {
    // Any signal number can be passed on; true does not mean that the child has already received
    // it.
    impl_->sendToBroker({{"signal", sig}});
    return true;
  }
  if (sig == kSigKill) return TerminateProcess(impl_->process, 128 + kSigKill) != 0;
  // A Windows program without a console (the server is built for the GUI subsystem) hears a
  // request to stop through its windows: WM_CLOSE, as the uninstaller sends it. Its windows may
  // not exist yet when it has only just started.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    const std::vector<HWND> windows = windowsOf(impl_->pid);
    if (!windows.empty()) {
      bool posted = false;
      for (HWND window : windows)
        posted = PostMessageW(window, WM_CLOSE, 0, 0) || posted;
      return posted;
    }
    // Serves as the pause between two searches, and gives up early when the child has ended.
    if (WaitForSingleObject(impl_->process, 50) == WAIT_OBJECT_0) return false;
  }
  return false;
}

bool ChildProcess::writeLine(const std::string& line) {
  if (impl_->broker != INVALID_SOCKET) {
    impl_->sendToBroker({{"write", line}});
    return true;
  }
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD written = 0;
    if (!WriteFile(impl_->toChild, data.data() + done, static_cast<DWORD>(data.size() - done),
                   &written, nullptr) ||
        written == 0) {
      return false;
    }
    // WriteFile may write less than asked, so the loop continues after the part already written.
    done += written;
  }
  return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Queued lines come first, so output that arrived before the connection ended is still
    // delivered.
    if (!impl_->lines.empty()) {
      std::string line = std::move(impl_->lines.front());
      impl_->lines.pop_front();
      return line;
    }
    if (auto at = impl_->buffer.find('\n'); at != std::string::npos) {
      std::string line = impl_->buffer.substr(0, at);
      impl_->buffer.erase(0, at + 1);
      // Programs writing in text mode end lines with \r\n; "ok\r\n" is returned as "ok".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // A lost connection resets broker but sets outputEnded, so the second test still leads a
    // brokered child here rather than to the pipe code.
    if (impl_->broker != INVALID_SOCKET || impl_->outputEnded) {
      if (impl_->outputEnded && impl_->lines.empty()) return std::nullopt;
      impl_->pumpBroker(std::min(left, std::chrono::milliseconds(200)));
      continue;
    }
    // The child was started without pipes, so there is nothing to read.
    if (impl_->fromChild == nullptr) return std::nullopt;
    // ReadFile on an empty pipe would block beyond the limit, so the loop first asks how much is
    // there.
    DWORD available = 0;
    if (!PeekNamedPipe(impl_->fromChild, nullptr, 0, nullptr, &available, nullptr)) {
      return std::nullopt;  // the child closed its end
    }
    if (available == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    char chunk[65536];
    DWORD n = 0;
    if (!ReadFile(impl_->fromChild, chunk, std::min<DWORD>(available, sizeof chunk), &n, nullptr) ||
        n == 0) {
      return std::nullopt;
    }
    impl_->buffer.append(chunk, n);
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // Covers a result that is already known and a child that never started, which gives no value.
  if (impl_->exitStatus || !impl_->started) return impl_->exitStatus;
  if (impl_->broker != INVALID_SOCKET) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!impl_->exitStatus && impl_->broker != INVALID_SOCKET) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Output lines that arrive while waiting are queued, so a later readLine still finds them.
      impl_->pumpBroker(std::min(left, std::chrono::milliseconds(200)));
    }
    return impl_->exitStatus;
  }
  if (WaitForSingleObject(impl_->process, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(impl_->process, &code);
    // Codes above the range of int turn negative: 0xFFFFFFFF becomes -1.
    impl_->exitStatus = static_cast<int>(code);
  }
  return impl_->exitStatus;
}

std::string hostPath(const fs::path& path) {
  // Wine's own mapping of its drives to Unix folders; the result is allocated on the process
  // heap.
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  // Only Wine exports this function; on real Windows the pointer is null and the Windows path is
  // returned.
  const auto unixFileName = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  const std::wstring full = fs::absolute(path).wstring();
  char* name = unixFileName != nullptr ? unixFileName(full.c_str()) : nullptr;
  if (name == nullptr) return narrow(full);
  std::string unixName = name;
  HeapFree(GetProcessHeap(), 0, name);
  return unixName;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this name and the one in Windows does not, so finding it is enough and it
  // is never called.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

fs::path serverBinary() {
  return fs::absolute(fs::path(LUMARO_BINARY_DIR) / "LumaroServer.exe");
}

std::vector<std::pair<std::string, std::string>> homeEnvironment(const fs::path& home) {
  const auto utf8 = [](const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  };
  // The same "xdg" subfolder serves as the settings folder in the POSIX version, so tests find it
  // in one place.
  return {{"USERPROFILE", utf8(home)}, {"APPDATA", utf8(home / "xdg")}};
}

}  // namespace lumaro::testing
