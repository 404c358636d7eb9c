// QR codes for the setup page: the web player's address as a picture that a phone's camera
// opens. Byte mode, error correction level M (15% of the code may be damaged), versions 1 to 10:
// up to 213 bytes, as much as an address needs.
//
// Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace lumaro {

struct QrCode {
  int version = 0;
  int size = 0;  // modules per side: 17 + 4 * version
  int mask = 0;
  std::vector<bool> dark;  // size * size modules, row by row

  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

/** The smallest code that holds `text`; an error when it is longer than version 10 holds. */
Result<QrCode> encodeQr(std::string_view text);

/** The code as an SVG picture, with the quiet zone of four modules around it. */
std::string qrSvg(const QrCode& code);

}  // namespace lumaro
