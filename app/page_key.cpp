/*
 * Keeps one random token in a small file and checks its form whenever it is read. ensurePageKey
 * tries readPageKey first and writes only when that fails. readPageKey itself writes nothing, so a
 * second instance can use it to find the running server's key.
 */
#include "app/page_key.hpp"

#include "base/path_text.hpp"
#include "base/platform/files.hpp"
#include "relay/identity.hpp"

namespace lumaro {

namespace {

/** 32 random bytes in URL-safe base64: 43 characters that need no escaping in an address or a
 *  cookie. */
constexpr std::size_t kKeyBytes = 32;
// Follows from kKeyBytes: 256 bits at 6 per character fill 42 characters and leave 4 bits for a
// 43rd, without padding.
constexpr std::size_t kKeyLength = 43;

bool wholeKey(const std::string& text) {
  return text.size() == kKeyLength &&
         text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string::npos;
}

}  // namespace

std::filesystem::path pageKeyPath(const std::filesystem::path& settingsFolder) {
  return settingsFolder / "page-key";
}

Result<std::string> readPageKey(const std::filesystem::path& settingsFolder) {
  const auto path = pageKeyPath(settingsFolder);
  auto text = platform::readSmallRegularFile(pathText(path), 256);
  if (!text) return text.error();
  std::string key = std::move(text).value();
  // The file is saved with a line break at its end, which must go before the check for exactly 43
  // characters.
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
    key.pop_back();
  if (!wholeKey(key)) return Error("the page key " + pathText(path) + " is damaged");
  return key;
}

Result<std::string> ensurePageKey(const std::filesystem::path& settingsFolder) {
  // A damaged file counts as none here, and a new key takes its place.
  if (auto kept = readPageKey(settingsFolder)) return kept;
  if (Status made = platform::createPrivateDirectories(settingsFolder); !made) {
    return Error("save the page key: " + made.message());
  }
  std::string key = randomToken(kKeyBytes);
  if (Status saved = platform::writeFileAtomically(pageKeyPath(settingsFolder), key + "\n");
      !saved) {
    return Error("save the page key: " + saved.message());
  }
  return key;
}

}  // namespace lumaro
