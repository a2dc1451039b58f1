// The Data Encryption Standard (FIPS 46): ECB on single 8-byte blocks, as VNC
// authentication and the password file use it.
//
// A key schedule is a plain value, so concurrent handshakes never share
// state. Key material should be wiped with rfbDesWipe once it is no longer
// needed.
#pragma once

#include <cstddef>
#include <cstdint>

enum class rfbDesDirection { Encrypt, Decrypt };

struct rfbDesSchedule {
  std::uint64_t subkeys[16];  // the 48-bit round keys, in the order they are applied
};

// Key bytes in the standard's bit order: the most significant bit of each
// byte is the first key bit of that byte; the least significant one is the
// (ignored) parity bit.
void rfbDesSetKey(rfbDesSchedule* schedule, const std::uint8_t key[8], rfbDesDirection direction);

// Key bytes in the VNC order: every byte is taken with its bits reversed, so
// its least significant bit is the standard's first key bit of that byte and
// its most significant bit is ignored.
void rfbDesSetVncKey(rfbDesSchedule* schedule, const std::uint8_t key[8], rfbDesDirection direction);

// Enciphers or deciphers one block, as the schedule was set up; in and out may
// be the same buffer.
void rfbDesBlock(const rfbDesSchedule* schedule, const std::uint8_t in[8], std::uint8_t out[8]);

// Overwrites a buffer of key material so that the compiler cannot drop it.
void rfbDesWipe(void* data, std::size_t size);
