// QR codes as a reader nobody here wrote sees them: each code is drawn as a picture and read back
// with zbarimg (zbar-tools), which must give the text exactly.
#include "web/qr_code.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace lumaro {
namespace {

/** The code as a grey-scale PGM picture, `scale` pixels a module, with its quiet zone. */
std::string pgm(const QrCode& code, int scale) {
  const int side = (code.size + 8) * scale;
  std::string out = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  for (int py = 0; py < side; ++py) {
    for (int px = 0; px < side; ++px) {
      const int x = px / scale - 4;
      const int y = py / scale - 4;
      const bool dark = x >= 0 && y >= 0 && x < code.size && y < code.size && code.at(x, y);
      out.push_back(dark ? '\0' : '\xFF');
    }
  }
  return out;
}

/** What zbarimg reads in the picture of `code`. */
std::string readBack(const QrCode& code) {
  const testing::TempDir dir;
  testing::writeFile(dir / "code.pgm", pgm(code, 4));
  const std::string command = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable -Sbinary " +
                              (dir / "code.pgm").string() + " > " + (dir / "text").string() +
                              " 2> " + (dir / "errors").string();
  EXPECT_EQ(std::system(command.c_str()), 0) << testing::readFile(dir / "errors");
  std::string text = testing::readFile(dir / "text");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(QrCode, AReaderReadsTheTextBack) {
  std::string long213;
  for (int i = 0; i < 213; ++i)
    long213.push_back(static_cast<char>('a' + i % 26));
  const struct {
    std::string text;
    int version;
  } cases[] = {
      {"A", 1},
      {"https://relay.example/", 2},  // 22 bytes: more than version 1 holds (14)
      {"14 bytes here.", 1},
      {"15 bytes here..", 2},
      {"https://music.example.net:8443/", 3},
      {"https://relay.lumaro.example.org/?from=setup-page&server=0123456789abcdef0123456789abcdef",
       6},                         // 89 bytes: version 5 holds 84
      {std::string(120, 'x'), 7},  // version 7 and up carry version bits
      {std::string(180, '/'), 9},
      {long213, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<QrCode> code = encodeQr(c.text);
    ASSERT_TRUE(code.ok()) << code.error().message;
    EXPECT_EQ(code.value().version, c.version);
    EXPECT_EQ(code.value().size, 17 + 4 * c.version);
    EXPECT_EQ(readBack(code.value()), c.text);
  }
}

TEST(QrCode, TextBeyondTheLargestVersionIsRefused) {
  const Result<QrCode> code = encodeQr(std::string(214, 'x'));
  ASSERT_FALSE(code.ok());
  EXPECT_NE(code.error().message.find("too long"), std::string::npos);
}

TEST(QrCode, TheSvgDrawsEachDarkModuleInsideTheQuietZone) {
  const Result<QrCode> code = encodeQr("https://relay.example/");
  ASSERT_TRUE(code.ok());
  const std::string svg = qrSvg(code.value());
  EXPECT_NE(svg.find("viewBox=\"0 0 33 33\""), std::string::npos);  // 25 modules and 4 + 4
  long dark = 0;
  for (const bool d : code.value().dark)
    dark += d ? 1 : 0;
  long drawn = 0;
  for (std::size_t at = 0; (at = svg.find("h1v1h-1z", at)) != std::string::npos; ++at)
    ++drawn;
  EXPECT_EQ(drawn, dark);
  EXPECT_NE(svg.find("M4,4h1v1h-1z"), std::string::npos);  // the finder's corner
}

}  // namespace
}  // namespace lumaro
