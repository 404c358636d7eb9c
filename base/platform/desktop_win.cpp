// Start at log-on, opening the browser and the drive list on Windows.
//
// Start at log-on is the value "LumaroServer" in the current user's Run key. All three
// operations work by starting a system program ("reg" or "rundll32") with a hidden window;
// none of them calls a registry or shell interface directly. The programs are taken from the
// system folder rather than searched for, so a "reg.exe" lying beside this program or in the
// current folder is never the one that runs, and every argument goes to the program as one
// argument, quoted by the rules that its command-line parser undoes. No shell is involved.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "base/platform/desktop.hpp"
#include "base/platform/files.hpp"
#include "base/platform/process.hpp"
#include "base/platform/win_text.hpp"

namespace lumaro::platform {

using win::widen;

namespace {

constexpr wchar_t kRunKey[] = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"LumaroServer";

/** One argument in the form that CommandLineToArgvW and the C runtime read back unchanged:
 *  quoted when it is empty or holds a space, a tab or a quote; inside quotes, a quote is
 *  preceded by a backslash and the backslashes before a quote (or before the closing quote)
 *  are doubled. */
std::wstring quoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

/** Full path of a program in the Windows system folder (System32). */
std::wstring systemProgram(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(folder, length) + L"\\" + name;
}

/** How long "reg" may take before it counts as failed. */
constexpr DWORD kProgramTimeoutMs = 10000;

/** A started process; `process` is null when it could not be started. */
struct Started {
  HANDLE process = nullptr;
  DWORD error = 0;
};

Started startHidden(const wchar_t* program, const std::vector<std::wstring>& arguments) {
  const std::wstring path = systemProgram(program);
  if (path.empty()) return {nullptr, GetLastError()};
  std::wstring commandLine = quoteArgument(path);
  for (const std::wstring& argument : arguments)
    commandLine += L" " + quoteArgument(argument);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  // CREATE_NO_WINDOW keeps a console program such as reg from opening a console window of its
  // own (this program has none to share); it changes nothing for a windowed program.
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                      &info)) {
    return {nullptr, GetLastError()};
  }
  CloseHandle(info.hThread);
  return {info.hProcess, 0};
}

/** Runs a program and waits for it; fails with "exit status N" when it ends with code N. */
Status runHidden(const wchar_t* program, const std::vector<std::wstring>& arguments) {
  const Started started = startHidden(program, arguments);
  if (started.process == nullptr) {
    std::string name;
    for (const wchar_t* c = program; *c != L'\0'; ++c)
      name.push_back(static_cast<char>(*c));
    return Status::failure("start " + name + ": " +
                           systemErrorText(static_cast<int>(started.error)));
  }
  // The status asks under the service's lock: a program that never ends must not hold the
  // setup page for ever.
  if (WaitForSingleObject(started.process, kProgramTimeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(started.process, 1);
    WaitForSingleObject(started.process, 1000);
    CloseHandle(started.process);
    return Status::failure("did not finish within " + std::to_string(kProgramTimeoutMs / 1000) +
                           " seconds");
  }
  DWORD code = 1;
  const BOOL known = GetExitCodeProcess(started.process, &code);
  CloseHandle(started.process);
  if (!known) return Status::failure("exit status unknown");
  if (code != 0) return Status::failure("exit status " + std::to_string(code));
  return Status();
}

}  // namespace

bool autostartEnabled() {
  return runHidden(L"reg.exe", {L"query", kRunKey, L"/v", kValueName}).ok();
}

std::string autostartMethod() {
  return "run-key";
}

Status setAutostart(bool on) {
  if (!on) {
    if (!autostartEnabled()) return Status();
    return runHidden(L"reg.exe", {L"delete", kRunKey, L"/v", kValueName, L"/f"});
  }
  Result<std::filesystem::path> program = executablePath();
  if (!program) return program.status();
  const std::wstring data = L"\"" + program.value().wstring() + L"\" -no-browser";
  return runHidden(L"reg.exe",
                   {L"add", kRunKey, L"/v", kValueName, L"/t", L"REG_SZ", L"/d", data, L"/f"});
}

void openBrowser(const std::string& address) {
  const Started started =
      startHidden(L"rundll32.exe", {L"url.dll,FileProtocolHandler", widen(address)});
  if (started.process != nullptr) CloseHandle(started.process);
}

bool usesDriveLetters() {
  return true;
}

std::vector<std::string> driveRoots() {
  std::vector<std::string> roots;
  // A drive without a medium would otherwise make Windows ask the user to insert one.
  DWORD previousMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previousMode);
  const DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((drives & (1u << i)) == 0) continue;
    const std::wstring root = {static_cast<wchar_t>(L'A' + i), L':', L'\\'};
    if (GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES)
      roots.push_back(win::narrow(root));
  }
  SetThreadErrorMode(previousMode, nullptr);
  return roots;
}

}  // namespace lumaro::platform
