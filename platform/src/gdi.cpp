// GDI over the built-in virtual desktop: the screen DC reads the desktop's
// pixel store, memory DCs hold 32-bit DIB sections in process memory.
#include "kvrwin/gdi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "kvrwin/desktop.h"
#include "injected_failure.h"
#include "kvrwin/virtual_desktop.h"

using kvr::vdesk::Call;
using kvr::vdesk::VirtualDesktop;

// A bitmap from CreateDIBSection owns its pixel memory, which DeleteObject frees. The stock bitmap
// has null bits, so it must be ruled out before row() is used.
struct HBITMAP__ {
  bool stock = false;
  std::int32_t width = 0;
  std::int32_t height = 0;  // rows, always positive
  bool topDown = true;
  // Bytes from one row to the next. It is width * 4, which needs no padding because 32-bit pixels
  // already end on a four-byte boundary.
  std::size_t stride = 0;
  std::uint8_t* bits = nullptr;
  // Mirrors HDC__::selected from the other side. While it is set, the bitmap can be neither
  // deleted nor selected into another DC.
  HDC__* selectedIn = nullptr;

  // Finds row r counted from the top of the picture. In a bottom-up bitmap of height 3, row 0 lies
  // at memory row 2. The caller must keep r between 0 and height - 1.
  std::uint8_t* row(std::int64_t r) const {
    return bits + std::size_t(topDown ? r : height - 1 - r) * stride;
  }
};

struct HDC__ {
  bool screen = false;
  HBITMAP__* selected = nullptr;
};

namespace {

enum class Kind { ScreenDC, MemoryDC, Bitmap };

// Guards g_live and the links between live DCs and bitmaps. BitBlt holds it for the whole copy, so
// DeleteObject cannot free pixels that are in use.
std::mutex g_lock;
// Maps the address of each live object to its kind. The stock bitmap is not in it and is
// recognised by its address instead.
std::unordered_map<const void*, Kind> g_live;
// What a new memory DC holds before a bitmap is selected: Windows' 1x1 stock bitmap.
HBITMAP__ g_stockBitmap{true, 1, 1, true, 4, nullptr, nullptr};

bool failed(Call call) { return kvr::vdesk::injectedFailure(call); }

// The caller must hold g_lock. Only the address is looked up, so a handle that was already deleted
// can be tested without touching its memory.
bool isKind(const void* p, Kind k) {
  auto it = g_live.find(p);
  return it != g_live.end() && it->second == k;
}

template <typename T>
T fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

}  // namespace

namespace kvr::gdi {
// The stock bitmap is not counted, so the number returns to its earlier value once each created
// object has been released or deleted.
std::size_t liveObjects() {
  std::lock_guard guard(g_lock);
  return g_live.size();
}
}  // namespace kvr::gdi

HDC GetDC(HWND hwnd) {
  if (failed(Call::GetDC)) return nullptr;
  if (hwnd != nullptr) return fail<HDC>(ERROR_INVALID_HANDLE, nullptr);  // only the screen exists
  auto* dc = new HDC__{true, nullptr};
  std::lock_guard guard(g_lock);
  g_live[dc] = Kind::ScreenDC;
  return dc;
}

// Accepts screen DCs only. A memory DC gives 0 here and stays alive until DeleteDC, which in turn
// refuses screen DCs.
int ReleaseDC(HWND, HDC hdc) {
  if (failed(Call::ReleaseDC)) return 0;
  std::lock_guard guard(g_lock);
  if (!isKind(hdc, Kind::ScreenDC)) return 0;
  g_live.erase(hdc);
  delete hdc;
  return 1;
}

HDC CreateCompatibleDC(HDC hdc) {
  if (failed(Call::CreateCompatibleDC)) return nullptr;
  std::lock_guard guard(g_lock);
  if (hdc != nullptr && !isKind(hdc, Kind::ScreenDC) && !isKind(hdc, Kind::MemoryDC))
    return fail<HDC>(ERROR_INVALID_HANDLE, nullptr);
  // The given DC is only checked; nothing is taken over from it. A memory DC starts with the stock
  // bitmap, so the first SelectObject has a previous object to return.
  auto* dc = new HDC__{false, &g_stockBitmap};
  g_live[dc] = Kind::MemoryDC;
  return dc;
}

BOOL DeleteDC(HDC hdc) {
  if (failed(Call::DeleteDC)) return FALSE;
  std::lock_guard guard(g_lock);
  if (!isKind(hdc, Kind::MemoryDC)) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  // Unlinks the bitmap but does not delete it. Without this step it would keep pointing at a dead
  // DC and DeleteObject would go on answering ERROR_BUSY.
  if (hdc->selected != nullptr) hdc->selected->selectedIn = nullptr;
  g_live.erase(hdc);
  delete hdc;
  return TRUE;
}

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD) {
  // Cleared before the first check, so that each failing path leaves the caller with null.
  if (bits != nullptr) *bits = nullptr;
  if (failed(Call::CreateDIBSection)) return nullptr;
  if (info == nullptr || info->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) || usage != DIB_RGB_COLORS ||
      section != nullptr || info->bmiHeader.biBitCount != 32 || info->bmiHeader.biCompression != BI_RGB ||
      info->bmiHeader.biPlanes != 1)
    return fail<HBITMAP>(ERROR_INVALID_PARAMETER, nullptr);
  const std::int64_t w = info->bmiHeader.biWidth;
  const std::int64_t h = info->bmiHeader.biHeight;
  if (w <= 0 || h == 0) return fail<HBITMAP>(ERROR_INVALID_PARAMETER, nullptr);
  // A negative height asks for top-down rows: -1080 means 1080 rows with the top one first. The
  // negation is done in 64 bits because the lowest 32-bit value has no positive counterpart.
  const std::int64_t rows = h < 0 ? -h : h;
  // DIB sections are limited to what a 32-bit process could map.
  const std::uint64_t bytes = std::uint64_t(w) * std::uint64_t(rows) * 4u;
  // The product cannot wrap, since w is below 2^31 and rows is at most 2^31. A 1920 x 1080 bitmap
  // takes 8294400 bytes. The limit also ensures that both sizes fit the 32-bit fields below.
  if (bytes > (std::uint64_t(1) << 31)) return fail<HBITMAP>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  {
    std::lock_guard guard(g_lock);
    if (hdc != nullptr && !isKind(hdc, Kind::ScreenDC) && !isKind(hdc, Kind::MemoryDC))
      return fail<HBITMAP>(ERROR_INVALID_HANDLE, nullptr);
  }
  auto* memory = static_cast<std::uint8_t*>(std::calloc(std::size_t(bytes), 1));
  if (memory == nullptr) return fail<HBITMAP>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  auto* bmp = new HBITMAP__{false, std::int32_t(w), std::int32_t(rows), h < 0, std::size_t(w) * 4, memory, nullptr};
  {
    std::lock_guard guard(g_lock);
    g_live[bmp] = Kind::Bitmap;
  }
  // The caller draws straight into this memory, and the pointer is valid until DeleteObject
  // succeeds.
  if (bits != nullptr) *bits = memory;
  return bmp;
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  if (failed(Call::SelectObject)) return nullptr;
  std::lock_guard guard(g_lock);
  if (!isKind(hdc, Kind::MemoryDC)) return fail<HGDIOBJ>(ERROR_INVALID_HANDLE, nullptr);
  HBITMAP__* bmp = nullptr;
  if (object == &g_stockBitmap) {
    bmp = &g_stockBitmap;
  } else if (isKind(object, Kind::Bitmap)) {
    bmp = static_cast<HBITMAP__*>(object);
    // A bitmap can be selected into one DC at a time.
    if (bmp->selectedIn != nullptr && bmp->selectedIn != hdc) return fail<HGDIOBJ>(ERROR_INVALID_PARAMETER, nullptr);
  } else {
    return fail<HGDIOBJ>(ERROR_INVALID_HANDLE, nullptr);
  }
  HBITMAP__* previous = hdc->selected;
  // The old link is cleared before the new one is set. Selecting the same bitmap again therefore
  // ends with selectedIn still pointing at this DC. The stock bitmap is left unlinked because many
  // DCs share it.
  if (previous != nullptr && !previous->stock) previous->selectedIn = nullptr;
  hdc->selected = bmp;
  if (!bmp->stock) bmp->selectedIn = hdc;
  return previous;
}

BOOL DeleteObject(HGDIOBJ object) {
  if (failed(Call::DeleteObject)) return FALSE;
  if (object == &g_stockBitmap) return TRUE;
  std::lock_guard guard(g_lock);
  if (!isKind(object, Kind::Bitmap)) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  auto* bmp = static_cast<HBITMAP__*>(object);
  if (bmp->selectedIn != nullptr) return fail<BOOL>(ERROR_BUSY, FALSE);  // still selected into a DC
  g_live.erase(bmp);
  std::free(bmp->bits);
  delete bmp;
  return TRUE;
}

BOOL BitBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int x1, int y1, DWORD rop) {
  if (failed(Call::BitBlt)) return FALSE;
  if ((rop & ~DWORD(CAPTUREBLT)) != SRCCOPY) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard guard(g_lock);
  if (!isKind(dst, Kind::MemoryDC)) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  const bool fromScreen = isKind(src, Kind::ScreenDC);
  if (!fromScreen && !isKind(src, Kind::MemoryDC)) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  auto& desk = VirtualDesktop::instance();
  // Only a thread attached to the input desktop may read the screen.
  if (fromScreen && !desk.threadOnInputDesktop(GetCurrentThreadId())) return fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
  if (cx <= 0 || cy <= 0) return TRUE;
  const HBITMAP__* target = dst->selected;
  if (target == nullptr || target->stock) return TRUE;  // nothing to draw into

  // Clip the destination rectangle to the target bitmap; the source moves along.
  std::int64_t dx0 = std::max<std::int64_t>(x, 0), dy0 = std::max<std::int64_t>(y, 0);
  std::int64_t dx1 = std::min<std::int64_t>(std::int64_t(x) + cx, target->width);
  std::int64_t dy1 = std::min<std::int64_t>(std::int64_t(y) + cy, target->height);
  // Pixels cut off at the left or top of the destination are skipped in the source too: x = -10
  // and x1 = 5 give dx0 = 0 and sx0 = 15.
  std::int64_t sx0 = std::int64_t(x1) + (dx0 - x), sy0 = std::int64_t(y1) + (dy0 - y);
  if (!fromScreen) {
    const HBITMAP__* source = src->selected;
    if (source == nullptr || source->stock) return TRUE;
    // Clip to the source bitmap as well.
    const std::int64_t shiftX = std::max<std::int64_t>(0, -sx0), shiftY = std::max<std::int64_t>(0, -sy0);
    // A source start left of or above its bitmap moves both rectangles: sx0 = -4 becomes 0 and dx0
    // grows by 4. The far edges below are worked out from these shifted values, so this must come
    // first. A source start beyond the bitmap puts dx1 or dy1 at or below its start, and the copy
    // ends as empty.
    dx0 += shiftX, sx0 += shiftX, dy0 += shiftY, sy0 += shiftY;
    dx1 = std::min<std::int64_t>(dx1, dx0 + (source->width - sx0));
    dy1 = std::min<std::int64_t>(dy1, dy0 + (source->height - sy0));
    if (dx0 >= dx1 || dy0 >= dy1) return TRUE;
    for (std::int64_t r = 0; r < dy1 - dy0; ++r)
      std::memmove(target->row(dy0 + r) + dx0 * 4, source->row(sy0 + r) + sx0 * 4, std::size_t(dx1 - dx0) * 4);
    return TRUE;
  }
  if (dx0 >= dx1 || dy0 >= dy1) return TRUE;
  // The 64-bit source position can leave the 32-bit range after clipping, for example when x1 is
  // near the maximum and x is negative. It is refused here because the casts below would change
  // it.
  if (sx0 < INT32_MIN || sy0 < INT32_MIN || sx0 > INT32_MAX || sy0 > INT32_MAX)
    return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  const auto w = std::int32_t(dx1 - dx0);
  // Top-down rows follow each other in memory, so one read with the stride fills them. Bottom-up
  // rows run the other way, so they are read singly; if one fails, the rows before it stay
  // written.
  if (target->topDown) {
    if (!desk.read(std::int32_t(sx0), std::int32_t(sy0), w, std::int32_t(dy1 - dy0), target->row(dy0) + dx0 * 4,
                   target->stride))
      return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  } else {
    for (std::int64_t r = 0; r < dy1 - dy0; ++r)
      if (!desk.read(std::int32_t(sx0), std::int32_t(sy0 + r), w, 1, target->row(dy0 + r) + dx0 * 4, target->stride))
        return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  }
  return TRUE;
}
