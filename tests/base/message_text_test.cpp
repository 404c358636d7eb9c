/*
 * Checks the text helpers for messages against tables of input and exact output: quoting with
 * escapes, quoting cut to a limit, and durations with units, in full or rounded to milliseconds.
 */
#include "base/message_text.hpp"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

using namespace std::chrono_literals;

TEST(QuoteText, EscapesLikeTheAppExpects) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"Pixel 8", R"("Pixel 8")"},
      {R"(C:\Music)", R"("C:\\Music")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"Åsa ♪", R"("Åsa ♪")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u2028", R"("\u2028")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quoteText(c.in), c.out) << c.in;
}

TEST(QuoteTextShort, QuotesAtMostTheLimitWithoutSplittingACharacter) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // The limit counts bytes of the input; the quotes and the "..." come on top. The literals are
  // split before "cd" because those letters would otherwise be read as part of the \xa9 escape.
  const Case cases[] = {
      {"short", 64, R"("short")"},
      {std::string(64, 'a'), 64, "\"" + std::string(64, 'a') + "\""},
      {std::string(65, 'a'), 64, "\"" + std::string(64, 'a') + "\"..."},
      {"line\nbreak", 4, R"("line"...)"},
      // "é" is two bytes: cutting after its first byte keeps "ab" whole and drops the "é".
      {"ab\xc3\xa9"
       "cd",
       3, R"("ab"...)"},
      {"ab\xc3\xa9"
       "cd",
       4, "\"ab\xc3\xa9\"..."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quoteTextShort(c.in, c.limit), c.out) << c.in;
}

TEST(FormatDuration, PrintsWithUnits) {
  // From a minute up the smaller units stay even when zero, as in "2h0m0s"; 62500ms is one minute
  // and 2.5 seconds.
  const struct {
    std::chrono::nanoseconds in;
    std::string out;
  } cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},      {1500ns, "1.5µs"},   {250ms, "250ms"},
      {1204ms, "1.204s"}, {1s, "1s"},        {62500ms, "1m2.5s"}, {60s, "1m0s"},
      {2h, "2h0m0s"},     {3723s, "1h2m3s"}, {-250ms, "-250ms"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatDuration(c.in), c.out) << c.in.count();
}

TEST(FormatDuration, RoundsToMilliseconds) {
  EXPECT_EQ(formatDurationMs(1'204'499'999ns), "1.204s");
  // Exactly half a millisecond rounds up: 1204.5 becomes 1205.
  EXPECT_EQ(formatDurationMs(1'204'500'000ns), "1.205s");
  EXPECT_EQ(formatDurationMs(400'000ns), "0s");
  EXPECT_EQ(formatDurationMs(600'000ns), "1ms");
}

}  // namespace
}  // namespace lumaro
