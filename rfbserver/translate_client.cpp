// The client side of pixel translation: choosing a client's routine and table
// when its format changes, and the colour maps sent to colour-mapped clients.
#include <algorithm>
#include <cstring>
#include <string>

#include "rfb.h"
#include "rfbstats.h"

namespace {

// The client owns its table as a plain array; the old one is released.
void installTable(rfbClientPtr cl, const rfbTranslationTable& table) {
  delete[] cl->translationTable;
  cl->translationTable = nullptr;
  if (table.empty()) return;
  cl->translationTable = new std::uint8_t[table.size()];
  std::copy(table.begin(), table.end(), cl->translationTable);
}

}  // namespace

bool rfbSetTranslateFunction(rfbClientPtr cl) {
  rfbScreenInfoPtr screen = cl->ownerScreen;
  rfbWriteLog("Pixel format for client %s:\n", cl->peerAddress ? cl->peerAddress : "");
  rfbLogPixelFormat(cl->clientPixelFormat, [](const char* line) { rfbWriteLog("%s", line); });

  rfbTranslation t = rfbChooseTranslation(screen->pixelFormat, cl->clientPixelFormat, &screen->colourMap);
  if (t.status != rfbTranslateStatus::Ok) {
    rfbWriteLog("%s", t.logLine.c_str());
    rfbCloseClientConnection(cl);
    return false;
  }
  if (t.sendBGR233ColourMap && !rfbSetClientColourMapBGR233(cl)) return false;
  if (!t.logLine.empty()) rfbWriteLog("%s", t.logLine.c_str());

  // An update in progress holds sendLock for its whole length: it finishes
  // with the routine and table it began with, and the old table is freed only
  // after it.
  rfbLockMutex(cl->sendLock);
  cl->clientPixelFormat = t.clientFormat;
  cl->translatePixels = t.translatePixels;
  installTable(cl, t.table);
  rfbUnlockMutex(cl->sendLock);
  return true;
}

bool rfbChooseClientTranslation(rfbClientPtr cl) {
  rfbScreenInfoPtr screen = cl->ownerScreen;
  rfbLockMutex(cl->sendLock);
  const rfbPixelFormatInfo server = screen->pixelFormat;
  const bool ok = screen->onSetTranslate != nullptr ? screen->onSetTranslate(cl) : rfbSetTranslateFunction(cl);
  cl->translatedFrom = server;
  rfbUnlockMutex(cl->sendLock);
  return ok;
}

bool rfbSetClientColourMapBGR233(rfbClientPtr cl) {
  if (cl->clientPixelFormat.bitsPerPixel != 8) {
    rfbWriteLog("%s: client not 8 bits per pixel\n", "rfbSetClientColourMapBGR233");
    rfbCloseClientConnection(cl);
    return false;
  }
  const auto message = rfbBGR233ColourMapMessage();
  rfbLockMutex(cl->sendLock);
  const int rc = WriteExact(cl, reinterpret_cast<const char*>(message.data()), int(message.size()));
  rfbUnlockMutex(cl->sendLock);
  if (rc <= 0) {
    rfbLogSystemError("rfbSetClientColourMapBGR233: write");
    rfbCloseClientConnection(cl);
    return false;
  }
  rfbStatsCountMessageSent(cl, 1, std::int64_t(message.size()), std::int64_t(message.size()));
  return true;
}

bool rfbSetClientColourMap(rfbClientPtr cl, int /*firstColour*/, int /*nColours*/) {
  rfbScreenInfoPtr screen = cl->ownerScreen;
  // This system's frame buffer is true colour, so in practice nothing happens.
  if (screen->pixelFormat.trueColour || !cl->colourMapReady) return true;
  // Every client is served true colour (colour-map clients get BGR233), so a
  // new server map means a new table and the whole screen in the new colours.
  rfbLockMutex(cl->sendLock);
  if (cl->translatePixels != rfbCopyPixels)
    installTable(cl, rfbBuildOneTableColourMap(screen->pixelFormat, cl->clientPixelFormat, screen->colourMap));
  rfbLockMutex(cl->updateLock);
  sraRgnFree(cl->changedRegion);
  cl->changedRegion = sraRgnNewRect(0, 0, screen->fbWidth, screen->fbHeight);
  rfbSignalCondition(cl->updateCondition);
  rfbUnlockMutex(cl->updateLock);
  rfbUnlockMutex(cl->sendLock);
  return true;
}

bool rfbTranslationIsCurrent(rfbClientPtr cl) {
  // The screen the translation is chosen from, whichever screen the client views.
  const rfbPixelFormatInfo& server = cl->ownerScreen->pixelFormat;
  return std::memcmp(&cl->translatedFrom, &server, sizeof server) == 0;
}
