// The running program on Windows: folders from the environment the system hands to every
// program, the computer's name, the program's path, system error texts, the wide command line,
// the parent's console, and the shutdown events of the console and of the session.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/platform/process.hpp"
#include "base/platform/win_text.hpp"

namespace lumaro::platform {

namespace fs = std::filesystem;
using win::narrow;

namespace {

/** An environment variable; empty when it is not set. */
std::wstring environmentValue(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return {};
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

}  // namespace

std::filesystem::path userConfigDir() {
  // The roaming application-data folder, as the system announces it to every program.
  const std::wstring appData = environmentValue(L"APPDATA");
  if (appData.empty()) return {};
  return fs::path(appData);
}

std::filesystem::path userDataDir() {
  const std::wstring localAppData = environmentValue(L"LOCALAPPDATA");
  if (localAppData.empty()) return {};
  return fs::path(localAppData);
}

std::filesystem::path homeDir() {
  const std::wstring profile = environmentValue(L"USERPROFILE");
  if (profile.empty()) return {};
  return fs::path(profile);
}

std::string hostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return narrow(name);
}

Result<std::filesystem::path> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return Error(systemErrorText(static_cast<int>(GetLastError())));
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(buffer);
    }
    // Truncated: try again with more room.
    if (buffer.size() >= 32768) return Error("the program's path is too long");
    buffer.resize(buffer.size() * 2);
  }
}

std::string systemErrorText(int code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return "error " + std::to_string(code);
  std::string message = narrow(std::wstring(text, length));
  LocalFree(text);
  // The system's texts end in a full stop and a line break; this program's messages don't.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z' &&
      !(message.size() > 1 && message[1] >= 'A' && message[1] <= 'Z')) {
    message[0] = static_cast<char>(message[0] + 32);
  }
  return message;
}

std::vector<std::string> commandLineArguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {};
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i)
    arguments.push_back(narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

namespace {

bool usableHandle(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace

void keepStandardStreamsOpen() {
  // Built for the GUI subsystem, the program gets no console of its own. Streams handed over
  // (redirected to a file or a pipe) are kept; otherwise the console of the program that started
  // it, if any, takes them, so that "-version" and errors show where the user typed the command.
  // Without either, writes go nowhere, which is what a program started at log-on wants.
  const bool output = usableHandle(STD_OUTPUT_HANDLE);
  const bool error = usableHandle(STD_ERROR_HANDLE);
  if ((output && error) || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!output && std::freopen("CONOUT$", "w", stdout) != nullptr) {
    SetStdHandle(STD_OUTPUT_HANDLE,
                 CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
  }
  if (!error && std::freopen("CONOUT$", "w", stderr) != nullptr) {
    SetStdHandle(STD_ERROR_HANDLE,
                 CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
  }
}

namespace {

// How long a handler of the system's last word (console closing, log-off, shutdown) holds on:
// the system ends the process as soon as the handler returns, and the server's own shutdown
// takes at most a few seconds before it ends the process itself.
constexpr DWORD kShutdownGraceMs = 10000;

std::function<void()>* shutdownCallback = nullptr;
std::once_flag shutdownOnce;

void requestShutdown() {
  std::call_once(shutdownOnce, [] { (*shutdownCallback)(); });
}

BOOL WINAPI consoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The handler runs on a thread the system starts for it; the callback only cancels.
      requestShutdown();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      requestShutdown();
      Sleep(kShutdownGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

/** The hidden window that hears of log-off and shutdown, and of other programs asking the server
 *  to stop: WM_CLOSE to the window of class "LumaroServerSession". It is a top-level window that
 *  is never shown: message-only windows don't receive the session's broadcasts. */
LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;  // never holds up the log-off
    case WM_CLOSE:
      // Another program asks the server to stop (the uninstaller, before it removes the
      // program): the same orderly end as Ctrl+C. The window stays until the process ends.
      requestShutdown();
      return 0;
    case WM_ENDSESSION:
      if (wParam) {
        requestShutdown();
        Sleep(kShutdownGraceMs);
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void runSessionWindow() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = sessionWindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"LumaroServerSession";
  if (RegisterClassW(&windowClass) == 0) return;
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Lumaro Server", WS_OVERLAPPED, 0, 0,
                                0, 0, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

void onShutdownRequest(std::function<void()> onSignal) {
  shutdownCallback = new std::function<void()>(std::move(onSignal));
  SetConsoleCtrlHandler(consoleEvent, TRUE);
  std::thread(runSessionWindow).detach();
}

}  // namespace lumaro::platform
