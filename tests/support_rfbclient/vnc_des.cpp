// The low-level DES interface is what we want here: a second DES that shares no
// code with the server's own. It is deprecated in OpenSSL 3, so silence that.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "vnc_des.h"

#include <openssl/des.h>

#include <cstring>

namespace kvrtest::rfb {

namespace {

// Bit i moves to bit 7 - i, so 0x61 becomes 0x86.
uint8_t reverseBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r |= uint8_t(0x80u >> i);
  return r;
}

// Shared by both directions; enc picks encryption or decryption.
std::array<uint8_t, 8> run(std::string_view key, const uint8_t block[8], int enc) {
  DES_cblock k{};
  for (size_t i = 0; i < 8 && i < key.size(); ++i) k[i] = reverseBits(uint8_t(key[i]));
  DES_key_schedule ks;
  // The unchecked call takes the key without testing parity or weak keys, which a password cannot
  // be expected to satisfy.
  DES_set_key_unchecked(&k, &ks);
  DES_cblock in, out;
  std::memcpy(in, block, 8);
  DES_ecb_encrypt(&in, &out, &ks, enc);
  std::array<uint8_t, 8> r;
  std::memcpy(r.data(), out, 8);
  return r;
}

}  // namespace

std::array<uint8_t, 8> vncDesEncrypt(std::string_view key, const uint8_t block[8]) {
  return run(key, block, DES_ENCRYPT);
}

std::array<uint8_t, 8> vncDesDecrypt(std::string_view key, const uint8_t block[8]) {
  return run(key, block, DES_DECRYPT);
}

// The halves are enciphered independently, so equal challenge halves give equal answer halves.
std::array<uint8_t, 16> vncAuthResponse(std::string_view password, const uint8_t challenge[16]) {
  std::array<uint8_t, 16> r;
  auto a = vncDesEncrypt(password, challenge);
  auto b = vncDesEncrypt(password, challenge + 8);
  std::memcpy(r.data(), a.data(), 8);
  std::memcpy(r.data() + 8, b.data(), 8);
  return r;
}

std::array<uint8_t, 8> vncViewerPasswordFile(std::string_view password) {
  static const char kViewerKey[8] = {23, 82, 107, 6, 35, 78, 88, 7};
  uint8_t plain[8] = {};
  // At most 8 bytes are copied; a password of 8 or more fills the block and leaves no terminator.
  std::memcpy(plain, password.data(), password.size() < 8 ? password.size() : 8);
  // The key array has no terminator, so its length is stated.
  return vncDesEncrypt(std::string_view(kViewerKey, 8), plain);
}

}  // namespace kvrtest::rfb
