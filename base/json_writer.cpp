#include "base/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/text.hpp"

namespace lumaro {

namespace {

/** Bytes that can't be copied as they are: control characters, the quote, the backslash, the
 *  three markup characters and every byte of a multi-byte UTF-8 sequence (checked for
 *  validity and for U+2028/U+2029). */
constexpr auto kNeedsCare = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  }
  return table;
}();

constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;  // 0x0101…01
constexpr std::uint64_t kHighs = kOnes * 128;             // 0x8080…80

/** Whether any byte of `v` is zero (may also flag bytes after the first zero one). */
constexpr std::uint64_t anyZeroByte(std::uint64_t v) {
  return (v - kOnes) & ~v & kHighs;
}

/** Whether any of the eight bytes needs care (see kNeedsCare). */
bool anyNeedsCare(std::uint64_t v) {
  const std::uint64_t control = (v - kOnes * 0x20) & ~v & kHighs;  // a byte below 0x20
  const std::uint64_t high = v & kHighs;                           // a byte of 0x80 or more
  return (control | high | anyZeroByte(v ^ (kOnes * '"')) | anyZeroByte(v ^ (kOnes * '\\')) |
          anyZeroByte(v ^ (kOnes * '<')) | anyZeroByte(v ^ (kOnes * '>')) |
          anyZeroByte(v ^ (kOnes * '&'))) != 0;
}

/** The length of the run of bytes from `pos` on that can be copied as they are. */
std::size_t plainRunEnd(std::string_view text, std::size_t pos) {
  // Eight bytes at a time while none of them needs care, then byte by byte.
  while (pos + 8 <= text.size()) {
    std::uint64_t v;
    std::memcpy(&v, text.data() + pos, 8);
    if (anyNeedsCare(v)) break;
    pos += 8;
  }
  while (pos < text.size() && !kNeedsCare[static_cast<unsigned char>(text[pos])])
    ++pos;
  return pos;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copy runs of plain ASCII in one piece; this is the common case by far.
    const std::size_t run = plainRunEnd(text, pos);
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos >= text.size()) break;

    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
      }
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = decodeUtf8At(text, pos);
    if (c == kReplacementChar && pos - start == 1) {
      out += "\\ufffd";
    } else if (c == 0x2028 || c == 0x2029) {
      // Valid JSON, but not valid inside JavaScript string literals.
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.data() + start, pos - start);
    }
  }
  out.push_back('"');
}

void JsonWriter::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasMembers_.empty()) {
    if (hasMembers_.back()) out_.push_back(',');
    hasMembers_.back() = true;
    if (indent_ > 0) newline(hasMembers_.size());
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  hasMembers_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::closeContainer(char bracket) {
  const bool any = hasMembers_.back();
  hasMembers_.pop_back();
  if (indent_ > 0 && any) newline(hasMembers_.size());
  out_.push_back(bracket);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  return closeContainer('}');
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  hasMembers_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  return closeContainer(']');
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  if (plainRunEnd(name, 0) == name.size()) {
    // The usual case: a name of plain ASCII goes out without the escaping loop.
    out_.push_back('"');
    out_.append(name);
    out_.append("\":", 2);
  } else {
    appendJsonString(out_, name);
    out_.push_back(':');
  }
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  beforeValue();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out_.append(digits, end);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  beforeValue();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::nullValue() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::rawValue(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace lumaro
