// Reading JSON documents into records. The rules, the same for every document this program
// reads: member names match field names without regard to case (an exact match wins), unknown
// members are ignored, a null leaves a field as it was, and a value of the wrong type (a text
// for a number, a fraction or an out-of-range number for an integer) makes the whole document
// undecodable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace lumaro {

using Json = nlohmann::json;

/** Parses exactly one JSON value; only white space may follow it. */
Result<Json> parseJson(std::string_view text);
/** Parses the first JSON value of the text and ignores whatever follows it. */
Result<Json> parseFirstJsonValue(std::string_view text);

/** Reads members of one JSON object into typed fields. A document that is null reads as an
 *  object without members; any other non-object makes the reader fail. Once a member has the
 *  wrong type the reader has failed, and ok() stays false. */
class JsonFields {
 public:
  explicit JsonFields(const Json& document);
  /** The reader keeps a reference to the document, so it must outlive the reader. */
  explicit JsonFields(const Json&& document) = delete;

  /** The member named `name`: an exact match first, else one whose name differs only in case. */
  const Json* find(std::string_view name) const;

  JsonFields& text(std::string_view name, std::string& out);
  /** Absent and null give nullopt; a text (even empty) gives a value. */
  JsonFields& optionalText(std::string_view name, std::optional<std::string>& out);
  JsonFields& integer(std::string_view name, std::int64_t& out);
  JsonFields& unsigned32(std::string_view name, std::uint32_t& out);
  JsonFields& boolean(std::string_view name, bool& out);
  /** A list of texts. Absent and null give nullopt; [] gives an empty list. */
  JsonFields& textList(std::string_view name, std::optional<std::vector<std::string>>& out);

  bool ok() const { return error_.empty(); }
  Status status() const { return ok() ? Status() : Status::failure(error_); }
  /** Marks the reader as failed (for checks the caller makes itself). */
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

 private:
  const Json* document_;
  std::string error_;
};

/** Case-insensitive (ASCII and simple Unicode folding) comparison of member names. */
bool equalFoldNames(std::string_view a, std::string_view b);

}  // namespace lumaro
