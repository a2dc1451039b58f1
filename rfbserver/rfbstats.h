// Per-client counters of the messages and encodings exchanged with a viewer:
// how many, how many bytes, and how many bytes the same content would have
// taken uncompressed. Printed through the library log when the client goes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "rfb.h"

// One counter set. New entries go to the head of their list, so a list holds
// its keys in the reverse order of first use. Byte counters are 64-bit: a
// long session at full frame rate passes 2 GiB within minutes.
struct StatEntry {
  std::uint32_t type = 0;
  std::int32_t sentCount = 0;
  std::int64_t bytesSent = 0;
  std::int64_t bytesSentIfRaw = 0;
  std::int32_t receivedCount = 0;
  std::int64_t bytesReceived = 0;
  std::int64_t bytesReceivedIfRaw = 0;
  StatEntry* next = nullptr;
};

// The entry with this key, made at the head of its list when missing; null
// for a null client or when no memory could be had. The caller must hold the
// client's statsLock while it uses the entry.
StatEntry* rfbStatsEncodingEntry(rfbClientPtr cl, std::uint32_t type);
StatEntry* rfbStatsMessageEntry(rfbClientPtr cl, std::uint32_t type);

// The record operations take statsLock themselves.
void rfbStatsCountEncodingSent(rfbClientPtr cl, std::uint32_t type, std::int64_t bytes, std::int64_t bytesIfRaw);
// Bytes an encoder adds to a rectangle already counted.
void rfbStatsAddEncodingBytes(rfbClientPtr cl, std::uint32_t type, std::int64_t bytes);
void rfbStatsCountMessageSent(rfbClientPtr cl, std::uint32_t type, std::int64_t bytes, std::int64_t bytesIfRaw);
void rfbStatsCountMessageReceived(rfbClientPtr cl, std::uint32_t type, std::int64_t bytes,
                                  std::int64_t bytesIfRaw);

// Frees every entry of both lists.
void rfbStatsClear(rfbClientPtr cl);
// Both tables, transmit then received, through rfbWriteLog.
void rfbStatsPrint(rfbClientPtr cl);

// Names for the tables and for log lines. Each writes into buffer (64 bytes in
// this library) and returns it; without a buffer the result is "error".
const char* rfbEncodingNameText(std::uint32_t type, char* buffer, std::size_t size);
const char* rfbClientMessageNameText(std::uint32_t type, char* buffer, std::size_t size);
const char* rfbServerMessageNameText(std::uint32_t type, char* buffer, std::size_t size);

// The rfbEncodingNameText of an encoding in a buffer of its own.
struct rfbEncodingName {
  explicit rfbEncodingName(std::int32_t type) { rfbEncodingNameText(std::uint32_t(type), text, sizeof text); }
  char text[64];
};
