// The JSON writer for every document this program sends or stores. It writes exactly one form:
// keys in the order the caller gives them, "<", ">" and "&" as \u003c \u003e \u0026, no
// white space (or two-space indentation for the settings file). Callers write never-filled
// lists as null themselves (nullValue), so the difference between absent and empty survives.
//
// Not thread-safe; one writer per document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro {

/** Appends `text` as a JSON string literal. Bytes that are not valid UTF-8 become U+FFFD. */
void appendJsonString(std::string& out, std::string_view text);

class JsonWriter {
 public:
  /** `indent` 0 writes compact JSON; 2 writes the indented form of the settings file. */
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  /** The key of the next member; must be followed by exactly one value. */
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(std::uint32_t number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(bool flag);
  JsonWriter& nullValue();
  /** Inserts text that is already JSON (one complete value). */
  JsonWriter& rawValue(std::string_view json);

  template <typename T>
  JsonWriter& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void beforeValue();
  JsonWriter& closeContainer(char bracket);
  void newline(std::size_t depth);

  int indent_;
  std::string out_;
  /** One entry per open container: whether it has a member yet. */
  std::vector<unsigned char> hasMembers_;  // bytes, not bits: this is on the hot path
  bool afterKey_ = false;
};

}  // namespace lumaro
