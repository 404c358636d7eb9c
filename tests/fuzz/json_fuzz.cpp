// The JSON documents that come from outside, on arbitrary bytes: the settings file, the library
// cache file and the request bodies of the setup page (read as their first JSON value). A crash,
// a sanitizer report, a hang or unbounded memory is a find; errors are the expected outcome.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config.hpp"
#include "base/json_reader.hpp"
#include "library/library_impl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  lumaro::Config cfg;
  if (lumaro::decodeConfig(text, cfg).ok()) {
    (void)cfg.key();
    (void)cfg.toJson();
  }
  (void)lumaro::parseCache(text);
  if (auto value = lumaro::parseFirstJsonValue(text); value.ok()) {
    lumaro::JsonFields fields(value.value());
    std::string code;
    std::optional<std::string> name;
    bool enabled = false;
    fields.text("code", code).optionalText("server_name", name).boolean("enabled", enabled);
  }
  return 0;
}
