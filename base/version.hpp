/*
 * The version number stands in two literals, which must change together.
 */
#pragma once

namespace lumaro {

inline constexpr const char* kProductName = "Lumaro Server";
inline constexpr const char* kVersion = "0.3.1";
inline constexpr const char* kUserAgent = "LumaroServer/0.3.1";

}  // namespace lumaro
