// The answer frames of the data-channel protocol: a 4-byte request id (big-endian), a kind
// byte, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumaro {

inline constexpr std::size_t kFrameHeaderSize = 5;
/** Payload bytes of one frame when an answer is split; only error frames can be longer. */
inline constexpr std::size_t kFramePayloadSize = 16384;

enum FrameKind : std::uint8_t {
  kFramePart = 0,   // a piece of the answer, more follow
  kFrameLast = 1,   // the last (or only) piece
  kFrameError = 3,  // the request failed; the payload is the error text
};

inline std::string encodeFrame(std::uint32_t id, std::uint8_t kind, std::string_view payload) {
  std::string frame(kFrameHeaderSize + payload.size(), '\0');
  frame[0] = static_cast<char>(id >> 24);
  frame[1] = static_cast<char>(id >> 16);
  frame[2] = static_cast<char>(id >> 8);
  frame[3] = static_cast<char>(id);
  frame[4] = static_cast<char>(kind);
  if (!payload.empty()) frame.replace(kFrameHeaderSize, payload.size(), payload);
  return frame;
}

}  // namespace lumaro
