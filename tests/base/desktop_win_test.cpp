// Start at log-on and the drive list on Windows, through the system's own "reg" (under wine,
// wine's). The tests change the current user's Run value and put back what was there.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/platform/desktop.hpp"
#include "base/platform/process.hpp"

namespace lumaro {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"LumaroServer";

/** The Run value's data, read directly; nullopt when there is none. */
std::optional<std::wstring> runValue() {
  wchar_t data[2048];
  DWORD size = sizeof data;
  DWORD type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_ANY, &type, data, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  return std::wstring(data);
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = runValue(); }
  void TearDown() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    if (saved_) {
      RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(saved_->c_str()),
                     static_cast<DWORD>((saved_->size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key, kValueName);
    }
    RegCloseKey(key);
  }

 private:
  std::optional<std::wstring> saved_;
};

TEST_F(Autostart, SwitchesOnWithTheQuotedProgramAndOffAgain) {
  ASSERT_TRUE(platform::setAutostart(false).ok());
  EXPECT_FALSE(platform::autostartEnabled());
  EXPECT_FALSE(runValue().has_value());
  // Switching off when there is nothing to switch off succeeds.
  EXPECT_TRUE(platform::setAutostart(false).ok());

  for (int round = 0; round < 2; ++round) {  // a second time overwrites without a question
    const Status on = platform::setAutostart(true);
    ASSERT_TRUE(on.ok()) << on.message();
  }
  EXPECT_TRUE(platform::autostartEnabled());
  const auto program = platform::executablePath();
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(runValue(), L"\"" + program.value().wstring() + L"\" -no-browser");

  ASSERT_TRUE(platform::setAutostart(false).ok());
  EXPECT_FALSE(platform::autostartEnabled());
  EXPECT_FALSE(runValue().has_value());

  // A value written by hand with other data counts as on: only its presence is asked for. (In
  // this one test: ctest runs tests side by side, and they would share the one value.)
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const std::wstring other = L"C:\\Somewhere Else\\other.exe";
  RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                 static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  EXPECT_TRUE(platform::autostartEnabled());
}

TEST(DriveRoots, ListTheSystemDriveAsALetterAndABackslash) {
  EXPECT_TRUE(platform::usesDriveLetters());
  const auto roots = platform::driveRoots();
  wchar_t windows[MAX_PATH];
  ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 2u);
  const std::string systemDrive = {static_cast<char>(windows[0]), ':', '\\'};
  EXPECT_NE(std::find(roots.begin(), roots.end(), systemDrive), roots.end());
  for (const std::string& root : roots) {
    ASSERT_EQ(root.size(), 3u) << root;
    EXPECT_TRUE(root[0] >= 'A' && root[0] <= 'Z' && root[1] == ':' && root[2] == '\\') << root;
  }
}

}  // namespace
}  // namespace lumaro
