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
