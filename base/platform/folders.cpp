// The parts of the folder layer that the platform files share: the tests' stand-in for folders
// that can't be listed, the kinds of the entries of a Windows listing, and the rule of names
// left out of the walk.
#include <atomic>
#include <mutex>

#include "base/platform/folders.hpp"

namespace lumaro::platform {

namespace {

struct FailureHook {
  std::mutex mu;
  std::function<bool(const std::string&)> fails;  // guarded by mu
  std::atomic<bool> set{false};
};

FailureHook& failureHook() {
  static FailureHook* instance = new FailureHook;
  return *instance;
}

}  // namespace

bool isLeftOutFolderName(std::string_view name) {
  return !name.empty() && name[0] == '.';
}

void setWalkFolderFailureForTests(std::function<bool(const std::string&)> fails) {
  FailureHook& hook = failureHook();
  std::lock_guard lock(hook.mu);
  hook.set = static_cast<bool>(fails);
  hook.fails = std::move(fails);
}

bool walkFolderFailsForTests(const std::string& fullPath) {
  FailureHook& hook = failureHook();
  if (!hook.set.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(hook.mu);
  return hook.fails && hook.fails(fullPath);
}

ListedKind windowsListedKind(std::uint32_t attributes, std::uint32_t reparseTag) {
  if ((attributes & kWinAttributeReparsePoint) != 0 &&
      (reparseTag == 0 || (reparseTag & kWinReparseTagNameSurrogate) != 0)) {
    return ListedKind::Link;
  }
  if ((attributes & kWinAttributeDirectory) != 0) return ListedKind::Folder;
  if ((attributes & kWinAttributeDevice) != 0) return ListedKind::Device;
  return ListedKind::File;
}

}  // namespace lumaro::platform
