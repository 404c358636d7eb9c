// The server's identity and everything derived from it, pairing codes, and the signed envelope
// that carries messages between phone and server. Every byte string that is hashed, MACed or
// signed here is exactly what the phone app and the relay compute on their side.
//
// All functions are pure (apart from the clock and the random source) and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/result.hpp"

namespace lumaro {

/** The 32-byte public key inside a 64-byte Ed25519 private key (its last 32 bytes). */
std::string publicKeyOf(std::string_view privateKey64);
/** A public key in standard base64 with padding (44 characters). */
std::string publicKeyText(std::string_view publicKey32);
/** SHA-256 of the raw public key, first 16 bytes in lowercase hex (32 characters). */
std::string serverIDFromKey(std::string_view publicKey32);

}  // namespace lumaro
