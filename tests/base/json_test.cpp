/*
 * Checks JSON writing and reading by their visible results. The writer tests chain calls and
 * compare the whole text; the reader tests parse a literal, hand the value to JsonFields and ask
 * for fields by name. A value of the wrong type doesn't fail the parse: it shows in
 * JsonFields::ok(), read after the fields were asked for.
 */
#include <gtest/gtest.h>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace lumaro {
namespace {

TEST(JsonWriter, CompactFormKeepsKeyOrderAndEscapesMarkup) {
  JsonWriter w;
  w.beginObject()
      .member("z", "<b>&</b>")
      .member("a", std::int64_t{-7})
      .member("ok", true)
      .key("list")
      .nullValue()
      .key("empty")
      .beginArray()
      .endArray()
      .key("nested")
      .beginObject()
      .endObject()
      .endObject();
  EXPECT_EQ(w.text(), R"({"z":"\u003cb\u003e\u0026\u003c/b\u003e","a":-7,"ok":true,"list":null,)"
                      R"("empty":[],"nested":{}})");
}

TEST(JsonWriter, EscapesControlCharactersQuotesAndBadUtf8) {
  std::string out;
  // The length 13 counts bytes: eight single ones up to \xff, three for U+2028 and two for é. In
  // the result 0x7f and é stay as they are, while the stray 0xff becomes the escape of U+FFFD.
  appendJsonString(out, std::string("q\"\\\n\t\x01\x7f\xff\u2028é", 13));
  EXPECT_EQ(out, "\"q\\\"\\\\\\n\\t\\u0001\x7f\\ufffd\\u2028é\"");
}

TEST(JsonWriter, IndentedFormMatchesTheSettingsFile) {
  JsonWriter w(2);
  w.beginObject().member("server_name", "Den").key("paired_apps").beginArray();
  w.beginObject().member("key", "k").endObject();
  w.endArray().key("none").beginArray().endArray().endObject();
  EXPECT_EQ(w.text(),
            "{\n  \"server_name\": \"Den\",\n  \"paired_apps\": [\n    {\n      \"key\": \"k\"\n"
            "    }\n  ],\n  \"none\": []\n}");
}

TEST(JsonReader, MatchesKeysWithoutRegardToCaseAndPrefersExactMatch) {
  // Both "Music_Dir" and "music_dir" match the wanted name when case is ignored; the exact
  // spelling gives "c", although the other stands first.
  auto doc = parseJson(R"({"SERVER_name":"a","Music_Dir":"b","music_dir":"c","other":1})");
  ASSERT_TRUE(doc.ok());
  std::string name, dir;
  JsonFields fields(doc.value());
  fields.text("server_name", name).text("music_dir", dir);
  EXPECT_TRUE(fields.ok());
  EXPECT_EQ(name, "a");
  EXPECT_EQ(dir, "c");
}

TEST(JsonReader, WrongTypesMakeTheDocumentUndecodable) {
  // An integer must be written as one: 5.0 and 1e3 are whole numbers, yet refused for their
  // fraction or exponent. 9223372036854775807 is the largest 64-bit value, and one more is an
  // error, not a wrapped number. A null counts as no value, for the field and for the whole
  // document.
  const struct {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"n":5})", true},
      {R"({"n":-5})", true},
      {R"({"n":null})", true},
      {R"({"n":"5"})", false},
      {R"({"n":5.0})", false},
      {R"({"n":5.5})", false},
      {R"({"n":1e3})", false},
      {R"({"n":9223372036854775807})", true},
      {R"({"n":9223372036854775808})", false},
      {R"({"n":true})", false},
      {R"(null)", true},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    auto doc = parseJson(c.json);
    ASSERT_TRUE(doc.ok()) << c.json;
    std::int64_t n = 0;
    JsonFields fields(doc.value());
    fields.integer("n", n);
    EXPECT_EQ(fields.ok(), c.ok) << c.json;
  }
}

TEST(JsonReader, Unsigned32RejectsNegativeAndOversizedValues) {
  // 4294967296 is 2^32, one past the largest value that fits.
  for (const char* bad : {R"({"id":-1})", R"({"id":4294967296})", R"({"id":"1"})"}) {
    std::uint32_t id = 0;
    const Json doc = parseJson(bad).value();
    JsonFields fields(doc);
    fields.unsigned32("id", id);
    EXPECT_FALSE(fields.ok()) << bad;
  }
  std::uint32_t id = 0;
  const Json doc = parseJson(R"({"ID":4294967295})").value();
  JsonFields fields(doc);
  fields.unsigned32("id", id);
  EXPECT_TRUE(fields.ok());
  EXPECT_EQ(id, 4294967295u);
}

TEST(JsonReader, OptionalTextAndListsTellAbsentFromEmpty) {
  std::optional<std::string> a, b, c;
  std::optional<std::vector<std::string>> l1, l2, l3;
  const Json doc = parseJson(R"({"b":null,"c":"","l2":null,"l3":[]})").value();
  JsonFields fields(doc);
  // Absent and null both leave the optional without a value; only "" and [] give one that is
  // present but empty.
  fields.optionalText("a", a).optionalText("b", b).optionalText("c", c);
  fields.textList("l1", l1).textList("l2", l2).textList("l3", l3);
  EXPECT_TRUE(fields.ok());
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "");
  EXPECT_FALSE(l1);
  EXPECT_FALSE(l2);
  ASSERT_TRUE(l3);
  EXPECT_TRUE(l3->empty());
}

TEST(JsonReader, StrictAndFirstValueParsing) {
  EXPECT_FALSE(parseJson("").ok());
  EXPECT_FALSE(parseJson(R"({"a":1} x)").ok());
  EXPECT_TRUE(parseJson(" {\"a\":1}\n ").ok());
  // Unlike parseJson, which accepts only white space after the value, this stops at the end of the
  // first value and ignores what follows.
  auto first = parseFirstJsonValue(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value()["a"], 1);
  EXPECT_FALSE(parseFirstJsonValue("").ok());
}

}  // namespace
}  // namespace lumaro
