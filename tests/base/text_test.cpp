/*
 * Pins down how the text helpers treat UTF-8: decoding, validation, repair, trimming and case
 * mapping. The decoding, validation and repair tests share one set of rules, under which overlong
 * forms, surrogates and values past U+10FFFF are invalid. The repair test ties two helpers
 * together by passing its output to isValidUtf8(). The remaining tests check that trimming and
 * case mapping act on whole characters, not single bytes.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

TEST(Text, DecodesInvalidBytesAsReplacementCharacters) {
  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  EXPECT_EQ(decodeUtf8("a\xff"
                       "b"),
            (std::u32string{U'a', kReplacementChar, U'b'}));
  EXPECT_EQ(decodeUtf8("\xc0\x80"), (std::u32string{kReplacementChar, kReplacementChar}));
  EXPECT_EQ(decodeUtf8("\xed\xa0\x80").size(), 3u);  // a surrogate is invalid
  EXPECT_EQ(decodeUtf8("é♪𝄞"), (std::u32string{U'é', U'♪', U'𝄞'}));
}

TEST(Text, TellsValidUtf8FromBytesThatAreNot) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain /opt/x", true},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5", true},
      {"\xEF\xBF\xBD", true},     // U+FFFD itself
      {"Musik \xE4\xF6", false},  // Latin-1
      {"cut \xC3", false},
      {"\xC0\xAF", false},          // an overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(isValidUtf8(text), valid) << text;
}

// A sequence that starts well but is cut short counts once: E2 99 at the end gives one
// replacement. Where the second byte can't follow the first, each byte counts alone: 80 can't
// follow E0, so E0 80 AF gives three.
TEST(Text, ReplacesEachInvalidSequenceWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    const char* name;
    std::string text;
    std::string repaired;
    std::size_t replaced;
  } cases[] = {
      {"empty", "", "", 0},
      {"ASCII", "plain {\"a\":1}", "plain {\"a\":1}", 0},
      {"valid 2-, 3- and 4-byte sequences are kept", "\xC3\xA9t\xE2\x99\xAA \xF0\x9F\x8E\xB5",
       "\xC3\xA9t\xE2\x99\xAA \xF0\x9F\x8E\xB5", 0},
      {"the last character, U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 0},
      {"U+FFFD itself is valid", r, r, 0},
      {"a Latin-1 byte between letters", "Caf\xE9 PC", "Caf" + r + " PC", 1},
      {"Latin-1 bytes side by side", "\xE4\xF6\xFC", r + r + r, 3},
      {"a lone continuation byte",
       "a\x80"
       "b",
       "a" + r + "b", 1},
      {"continuation bytes each on their own", "\x80\xBF\x80", r + r + r, 3},
      {"an overlong 2-byte form", "\xC0\xAF", r + r, 2},
      {"an overlong 2-byte form of NUL", "\xC1\x80", r + r, 2},
      {"an overlong 3-byte form", "\xE0\x80\xAF", r + r + r, 3},
      {"an overlong 4-byte form", "\xF0\x80\x80\xAF", r + r + r + r, 4},
      {"a high surrogate", "\xED\xA0\x80", r + r + r, 3},
      {"a low surrogate", "x\xED\xBF\xBFy", "x" + r + r + r + "y", 3},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r, 4},
      {"bytes that never start a sequence", "\xF5\xFE\xFF", r + r + r, 3},
      {"a 2-byte sequence cut at the end", "ab\xC3", "ab" + r, 1},
      {"a 3-byte sequence cut at the end", "ab\xE2\x99", "ab" + r, 1},
      {"a 4-byte sequence cut at the end", "ab\xF0\x9F\x8E", "ab" + r, 1},
      {"a sequence cut by ASCII", "\xF0\x9F\"}", r + "\"}", 1},
      {"a sequence cut by the start of another", "\xE2\x99\xC3\xA9", r + "\xC3\xA9", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The repair works in place and the table is const, so each case runs on a copy.
    std::string text = c.text;
    EXPECT_EQ(replaceInvalidUtf8(text), c.replaced);
    EXPECT_EQ(text, c.repaired);
    EXPECT_TRUE(isValidUtf8(text));
  }
  // Long valid runs on both sides of a fault, as in a large file, are kept as they are.
  const std::string run(100000, 'a');
  // The text grows by two bytes, as the single FF becomes the three bytes of U+FFFD.
  std::string long_text = run + "\xC3\xA9" + run + "\xFF" + run;
  EXPECT_EQ(replaceInvalidUtf8(long_text), 1u);
  EXPECT_EQ(long_text, run + "\xC3\xA9" + run + r + run);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  // The no-break, ideographic and em spaces take two or three bytes each in UTF-8, so a bytewise
  // trim would miss them. The space between x and y stays.
  EXPECT_EQ(trimSpace(" \t\u00a0\u3000x y\u2003\n"), "x y");
  EXPECT_EQ(trimSpace("\u200b x"), "\u200b x");  // a zero-width space is not white space
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(Text, CaseMappingWorksOnWholeCharacters) {
  EXPECT_EQ(toLowerText("ÅSA-Ö ÉÈ ABC"), "åsa-ö éè abc");
  EXPECT_EQ(upperFirst("éa"), "Éa");
  // Only the first character changes; the capitals after it are neither lowered nor touched.
  EXPECT_EQ(upperFirst("use POST"), "Use POST");
  EXPECT_EQ(upperFirst(""), "");
  // The dotless i (U+0131) has a plain ASCII capital, so its upper case takes fewer UTF-8 bytes
  // than the letter itself.
  EXPECT_EQ(toUpperChar(U'ı'), U'I');
}

}  // namespace
}  // namespace lumaro
