/*
 * Turns JSON text into a document and copies its members into caller-owned fields. Both parse
 * functions share one helper and differ only in whether text may follow the first value. The typed
 * readers look a member up through find, leave the output alone when it is absent or null, and
 * otherwise check its type before writing. They return the reader so calls can be chained; a
 * mismatch records an error but doesn't stop later calls, so the caller checks ok() or status() at
 * the end.
 */
#include "base/json_reader.hpp"

#include <limits>

#include "base/text.hpp"

namespace lumaro {

namespace {

Result<Json> parseWith(std::string_view text, bool strict) {
  Json result;
  nlohmann::detail::json_sax_dom_parser<Json> sax(result, /*allow_exceptions=*/false);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                             strict);
  } catch (const std::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
  // With exceptions off, the parser reports malformed text through these flags, and result may
  // then hold a partial document that must not be returned.
  if (!parsed || sax.is_errored()) return Error("invalid JSON");
  return result;
}

std::string typeError(std::string_view name, std::string_view expected) {
  return "json: cannot read \"" + std::string(name) + "\": expected " + std::string(expected);
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  return parseWith(text, true);
}

Result<Json> parseFirstJsonValue(std::string_view text) {
  return parseWith(text, false);
}

bool equalFoldNames(std::string_view a, std::string_view b) {
  // Each text has its own index because characters that match when lowered can differ in UTF-8
  // length; decodeUtf8At moves the index on.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = decodeUtf8At(a, i);
    const char32_t cb = decodeUtf8At(b, j);
    if (ca != cb && toLowerChar(ca) != toLowerChar(cb)) return false;
  }
  // Both must be used up: "ab" against "abc" leaves the loop with a "c" over and is unequal.
  return i == a.size() && j == b.size();
}

JsonFields::JsonFields(const Json& document) : document_(&document) {
  if (!document.is_object() && !document.is_null()) {
    error_ = "json: cannot read a " + std::string(document.type_name()) + " as an object";
  }
}

const Json* JsonFields::find(std::string_view name) const {
  // A null document passes the constructor, and it.key() below is only valid on objects.
  if (!document_->is_object()) return nullptr;
  const auto exact = document_->find(name);
  if (exact != document_->end()) return &*exact;
  // Members are visited in sorted key order, so for "name" with both "NAME" and "Name" present,
  // "NAME" wins.
  for (auto it = document_->begin(); it != document_->end(); ++it) {
    if (equalFoldNames(it.key(), name)) return &it.value();
  }
  return nullptr;
}

JsonFields& JsonFields::text(std::string_view name, std::string& out) {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    fail(typeError(name, "a text"));
    return *this;
  }
  out = v->get_ref<const std::string&>();
  return *this;
}

JsonFields& JsonFields::optionalText(std::string_view name, std::optional<std::string>& out) {
  std::string value;
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return *this;
  text(name, value);
  // An earlier failure on this reader also keeps out unchanged, even when this member is a text.
  if (ok()) out = std::move(value);
  return *this;
}

JsonFields& JsonFields::integer(std::string_view name, std::int64_t& out) {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return *this;
  // The parser stores non-negative integers as unsigned, so -5 goes this way and 5 the next;
  // 9223372036854775808 and 1.0 match neither and fail.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else {
    fail(typeError(name, "a whole number"));
  }
  return *this;
}

JsonFields& JsonFields::unsigned32(std::string_view name, std::uint32_t& out) {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return *this;
  // Negative numbers are stored as signed and fail the first test; 4294967296 fails the second.
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  } else {
    fail(typeError(name, "a whole number from 0 to 4294967295"));
  }
  return *this;
}

JsonFields& JsonFields::boolean(std::string_view name, bool& out) {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    fail(typeError(name, "true or false"));
    return *this;
  }
  out = v->get<bool>();
  return *this;
}

JsonFields& JsonFields::textList(std::string_view name,
                                 std::optional<std::vector<std::string>>& out) {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_array()) {
    fail(typeError(name, "a list of texts"));
    return *this;
  }
  // Collected apart from out, so ["a", 1] fails without leaving a half-filled list there.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const Json& item : *v) {
    if (!item.is_string()) {
      fail(typeError(name, "a list of texts"));
      return *this;
    }
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return *this;
}

}  // namespace lumaro
