// VNC authentication on OpenSSL's DES: every key byte bit-reversed, ECB.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace kvrtest::rfb {

// Enciphers one 8-byte block with a VNC-style key (the first 8 bytes of `key`,
// zero-padded; each byte's bit order reversed before it reaches DES).
std::array<uint8_t, 8> vncDesEncrypt(std::string_view key, const uint8_t block[8]);
std::array<uint8_t, 8> vncDesDecrypt(std::string_view key, const uint8_t block[8]);

// The 16-byte answer to a VNC challenge: both halves enciphered with the password.
std::array<uint8_t, 16> vncAuthResponse(std::string_view password, const uint8_t challenge[16]);

// The 8-byte password file that VNC viewers read (-passwd): the password,
// zero-padded to 8 bytes, enciphered with the viewers' well-known fixed key.
std::array<uint8_t, 8> vncViewerPasswordFile(std::string_view password);

}  // namespace kvrtest::rfb
