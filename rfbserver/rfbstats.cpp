/*
 * Counts, per client, the messages and encodings exchanged and prints them as two tables. The
 * counting functions look up an entry by its type number in one of two linked lists, create it on
 * first use and raise its counters. Both lists hang off the client and share its statsLock, which
 * the counting, clearing and printing functions take and the two entry lookups expect to be held
 * already. Entries live until rfbStatsClear frees them, so a pointer to one must not be kept past
 * the lock. The name functions use no shared state and write into the caller's buffer.
 */
#include "rfbstats.h"

#include <cstdio>
#include <new>

namespace {

// A linear search is enough for the few distinct types a session uses. When memory runs out the
// result is null, and the callers then drop the count instead of failing the transfer.
StatEntry* findOrAdd(StatEntry** head, std::uint32_t type) {
  for (StatEntry* e = *head; e != nullptr; e = e->next)
    if (e->type == type) return e;
  StatEntry* e = new (std::nothrow) StatEntry{};
  if (e == nullptr) return nullptr;
  e->type = type;
  e->next = *head;
  *head = e;
  return e;
}

// The head moves on before the entry is deleted, because next cannot be read afterwards. The list
// ends up empty with a null head, so counting can start again after a clear.
void freeList(StatEntry** head) {
  while (StatEntry* e = *head) {
    *head = e->next;
    delete e;
  }
}

// A name too long for the buffer is cut short but still terminated. The result is either the
// caller's buffer or a constant string, so it must not be freed.
const char* named(char* buffer, std::size_t size, const char* name) {
  if (buffer == nullptr || size == 0) return "error";
  std::snprintf(buffer, size, "%s", name);
  return buffer;
}

// The format must contain exactly one conversion, for an unsigned value, since type is the only
// argument passed.
const char* unnamed(char* buffer, std::size_t size, const char* format, std::uint32_t type) {
  if (buffer == nullptr || size == 0) return "error";
  std::snprintf(buffer, size, format, type);
  return buffer;
}

// For 250 bytes sent in place of 1000 this gives 75.0. Data that grew gives a negative figure:
// 1200 for 1000 is -20.0. With no raw equivalent the result is 0, which avoids a division by zero.
double savedPercent(double bytes, double raw) { return raw > 0 ? 100.0 - bytes / raw * 100.0 : 0.0; }

enum class Side { Transmit, Received };

// One table: the message entries, then the encoding entries, then TOTALS.
void printTable(rfbClientPtr cl, Side side) {
  rfbWriteLog("%-21.21s  %-6.6s   %9.9s/%9.9s (%6.6s)\n", "Statistics", "events",
              side == Side::Transmit ? "Transmit" : "Received", "RawEquiv", "saved");
  double totalCount = 0, totalBytes = 0, totalRaw = 0;
  char name[64];
  // Picks the three counters of the side being printed, writes a row and adds to the totals. The
  // same number means different messages in the two directions, so the side also selects the name
  // table: 4 is ResizeFrameBuffer from the server but KeyEvent from the client.
  auto print = [&](const StatEntry* e, bool message) {
    const std::int64_t count = side == Side::Transmit ? e->sentCount : e->receivedCount;
    const std::int64_t bytes = side == Side::Transmit ? e->bytesSent : e->bytesReceived;
    const std::int64_t raw = side == Side::Transmit ? e->bytesSentIfRaw : e->bytesReceivedIfRaw;
    if (message)
      side == Side::Transmit ? rfbServerMessageNameText(e->type, name, sizeof name)
                             : rfbClientMessageNameText(e->type, name, sizeof name);
    else
      rfbEncodingNameText(e->type, name, sizeof name);
    // Entries hold both directions, so one used only for receiving is all zero in the transmit
    // table and gets no row there.
    if (bytes > 0 || count > 0 || raw > 0)
      rfbWriteLog(" %-20.20s: %6lld | %9lld/%9lld (%5.1f%%)\n", name, static_cast<long long>(count),
                  static_cast<long long>(bytes), static_cast<long long>(raw), savedPercent(double(bytes), double(raw)));
    totalCount += double(count);
    totalBytes += double(bytes);
    totalRaw += double(raw);
  };
  for (const StatEntry* e = cl->messageStats; e != nullptr; e = e->next) print(e, true);
  for (const StatEntry* e = cl->encodingStats; e != nullptr; e = e->next) print(e, false);
  // The totals add messages and encodings together. Bytes are not counted twice for updates,
  // because rfbSendFramebufferUpdate counts its message with 0 bytes and leaves the bytes to the
  // encodings.
  rfbWriteLog(" %-20.20s: %6.0f | %9.0f/%9.0f (%5.1f%%)\n", "TOTALS", totalCount, totalBytes, totalRaw,
              savedPercent(totalBytes, totalRaw));
}

}  // namespace

StatEntry* rfbStatsEncodingEntry(rfbClientPtr cl, std::uint32_t type) {
  return cl == nullptr ? nullptr : findOrAdd(&cl->encodingStats, type);
}

StatEntry* rfbStatsMessageEntry(rfbClientPtr cl, std::uint32_t type) {
  return cl == nullptr ? nullptr : findOrAdd(&cl->messageStats, type);
}

namespace {

// Common part of the two send counters; entry selects the list. Lookup and increments happen under
// one hold of statsLock, so the entry cannot be freed by rfbStatsClear in between.
void countSent(rfbClientPtr cl, StatEntry* (*entry)(rfbClientPtr, std::uint32_t), std::uint32_t type,
               std::int64_t bytes, std::int64_t bytesIfRaw) {
  if (cl == nullptr) return;
  std::lock_guard guard(cl->statsLock);
  if (StatEntry* e = entry(cl, type)) {
    ++e->sentCount;
    e->bytesSent += bytes;
    e->bytesSentIfRaw += bytesIfRaw;
  }
}

}  // namespace

void rfbStatsCountEncodingSent(rfbClientPtr cl, std::uint32_t type, std::int64_t bytes, std::int64_t bytesIfRaw) {
  countSent(cl, rfbStatsEncodingEntry, type, bytes, bytesIfRaw);
}

// Leaves sentCount and the raw figure untouched, so a rectangle sent in several parts still counts
// once.
void rfbStatsAddEncodingBytes(rfbClientPtr cl, std::uint32_t type, std::int64_t bytes) {
  if (cl == nullptr) return;
  std::lock_guard guard(cl->statsLock);
  if (StatEntry* e = rfbStatsEncodingEntry(cl, type)) e->bytesSent += bytes;
}

void rfbStatsCountMessageSent(rfbClientPtr cl, std::uint32_t type, std::int64_t bytes, std::int64_t bytesIfRaw) {
  countSent(cl, rfbStatsMessageEntry, type, bytes, bytesIfRaw);
}

void rfbStatsCountMessageReceived(rfbClientPtr cl, std::uint32_t type, std::int64_t bytes,
                                  std::int64_t bytesIfRaw) {
  if (cl == nullptr) return;
  std::lock_guard guard(cl->statsLock);
  if (StatEntry* e = rfbStatsMessageEntry(cl, type)) {
    ++e->receivedCount;
    e->bytesReceived += bytes;
    e->bytesReceivedIfRaw += bytesIfRaw;
  }
}

void rfbStatsClear(rfbClientPtr cl) {
  if (cl == nullptr) return;
  std::lock_guard guard(cl->statsLock);
  freeList(&cl->encodingStats);
  freeList(&cl->messageStats);
}

// Both tables are printed under one hold of the lock, so they show the same moment; counting for
// this client waits until the printing is done.
void rfbStatsPrint(rfbClientPtr cl) {
  if (cl == nullptr) return;
  std::lock_guard guard(cl->statsLock);
  printTable(cl, Side::Transmit);
  printTable(cl, Side::Received);
}

// Encoding numbers are signed on the wire but passed as unsigned, so they are converted back
// first: 0xFFFFFF21 is -223, NewFBSize.
const char* rfbEncodingNameText(std::uint32_t type, char* buffer, std::size_t size) {
  const std::int32_t t = std::int32_t(type);
  // These two ranges carry a level from 0 to 9 in the number itself: -250 gives CompressLevel6,
  // and -23 gives QualityLevel9.
  if (t >= -256 && t <= -247) return unnamed(buffer, size, "CompressLevel%u", std::uint32_t(t + 256));
  if (t >= -32 && t <= -23) return unnamed(buffer, size, "QualityLevel%u", std::uint32_t(t + 32));
  switch (t) {
    case 0: return named(buffer, size, "raw");
    case 1: return named(buffer, size, "copyRect");
    case 2: return named(buffer, size, "RRE");
    case 4: return named(buffer, size, "CoRRE");
    case 5: return named(buffer, size, "hextile");
    case 6: return named(buffer, size, "zlib");
    case 7: return named(buffer, size, "tight");
    case 8: return named(buffer, size, "zlibhex");
    case 9: return named(buffer, size, "ultra");
    case 16: return named(buffer, size, "ZRLE");
    case 17: return named(buffer, size, "ZYWRLE");
    case -65536: return named(buffer, size, "cache");
    case -65535: return named(buffer, size, "cacheEnable");
    case -65534: return named(buffer, size, "xorZlib");
    case -65533: return named(buffer, size, "xorMonoZlib");
    case -65532: return named(buffer, size, "xorColorZlib");
    case -65531: return named(buffer, size, "solidColor");
    case -65530: return named(buffer, size, "xorEnable");
    case -65529: return named(buffer, size, "cacheZip");
    case -65528: return named(buffer, size, "monoZip");
    case -65527: return named(buffer, size, "ultraZip");
    case -260: return named(buffer, size, "tightPng");
    case -240: return named(buffer, size, "Xcursor");
    case -239: return named(buffer, size, "RichCursor");
    case -232: return named(buffer, size, "PointerPos");
    case -224: return named(buffer, size, "LastRect");
    case -223: return named(buffer, size, "NewFBSize");
    case -131072: return named(buffer, size, "LedState");
    case -131071: return named(buffer, size, "SupportedMessage");
    case -131070: return named(buffer, size, "SupportedEncoding");
    case -131069: return named(buffer, size, "ServerIdentify");
    // Prints the original unsigned value, so an unknown -1 appears as Enc(0xFFFFFFFF).
    default: return unnamed(buffer, size, "Enc(0x%08X)", type);
  }
}

// Covers messages from the viewer to the server. A number without a name keeps its value in the
// text: 12 gives cli2svr-0x0000000C.
const char* rfbClientMessageNameText(std::uint32_t type, char* buffer, std::size_t size) {
  switch (type) {
    case 0: return named(buffer, size, "SetPixelFormat");
    case 1: return named(buffer, size, "FixColourMapEntries");
    case 2: return named(buffer, size, "SetEncodings");
    case 3: return named(buffer, size, "FramebufferUpdate");
    case 4: return named(buffer, size, "KeyEvent");
    case 5: return named(buffer, size, "PointerEvent");
    case 6: return named(buffer, size, "ClientCutText");
    case 7: return named(buffer, size, "FileTransfer");
    case 8: return named(buffer, size, "SetScale");
    case 9: return named(buffer, size, "SetServerInput");
    case 10: return named(buffer, size, "SetSingleWindow");
    case 11: return named(buffer, size, "TextChat");
    case 15: return named(buffer, size, "PalmVNCSetScale");
    case 250: return named(buffer, size, "XvpClientMessage");
    default: return unnamed(buffer, size, "cli2svr-0x%08X", type);
  }
}

// Covers messages from the server to the viewer; the numbers overlap with the client's, so the two
// tables cannot be merged. Type 5, which rfbSendMonitorList counts, has no name here and prints as
// svr2cli-0x00000005.
const char* rfbServerMessageNameText(std::uint32_t type, char* buffer, std::size_t size) {
  switch (type) {
    case 0: return named(buffer, size, "FramebufferUpdate");
    case 1: return named(buffer, size, "SetColourMapEntries");
    case 2: return named(buffer, size, "Bell");
    case 3: return named(buffer, size, "ServerCutText");
    case 4: return named(buffer, size, "ResizeFrameBuffer");
    case 7: return named(buffer, size, "FileTransfer");
    case 11: return named(buffer, size, "TextChat");
    case 15: return named(buffer, size, "PalmVNCReSize");
    case 250: return named(buffer, size, "XvpServerMessage");
    default: return unnamed(buffer, size, "svr2cli-0x%08X", type);
  }
}
