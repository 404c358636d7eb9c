#include "base/text.hpp"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

TEST(Text, DecodesInvalidBytesAsReplacementCharacters) {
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

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\u00a0\u3000x y\u2003\n"), "x y");
  EXPECT_EQ(trimSpace("\u200b x"), "\u200b x");  // a zero-width space is not white space
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(Text, CaseMappingWorksOnWholeCharacters) {
  EXPECT_EQ(toLowerText("ÅSA-Ö ÉÈ ABC"), "åsa-ö éè abc");
  EXPECT_EQ(upperFirst("éa"), "Éa");
  EXPECT_EQ(upperFirst("use POST"), "Use POST");
  EXPECT_EQ(upperFirst(""), "");
  EXPECT_EQ(toUpperChar(U'ı'), U'I');
}

}  // namespace
}  // namespace lumaro
