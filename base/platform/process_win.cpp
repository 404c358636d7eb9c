// The running program on Windows: folders from the environment the system hands to every
// program, the computer's name, the program's path, system error texts and the console's
// shutdown events.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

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

namespace {

std::function<void()>* shutdownCallback = nullptr;
std::once_flag shutdownOnce;

BOOL WINAPI consoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The handler runs on a thread the system starts for it; the callback only cancels.
      std::call_once(shutdownOnce, [] { (*shutdownCallback)(); });
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void keepStandardStreamsOpen() {
  // A Windows program without a console has no standard handles, and files it opens never take
  // their place: nothing to do.
}

void onShutdownRequest(std::function<void()> onSignal) {
  shutdownCallback = new std::function<void()>(std::move(onSignal));
  SetConsoleCtrlHandler(consoleEvent, TRUE);
}

}  // namespace lumaro::platform
