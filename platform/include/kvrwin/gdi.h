// GDI: device contexts, DIB sections and BitBlt from the virtual desktop.
#pragma once
#include "kvrwin/types.h"

struct HDC__;
struct HBITMAP__;
struct HWND__;
using HDC = HDC__*;
using HBITMAP = HBITMAP__*;
using HWND = HWND__*;
using HGDIOBJ = void*;

#define BI_RGB 0u
#define DIB_RGB_COLORS 0u
#define SRCCOPY 0x00CC0020u
#define CAPTUREBLT 0x40000000u

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
} BITMAPINFO, *LPBITMAPINFO;

// The screen DC (hwnd NULL only) reads the virtual desktop in virtual-screen
// coordinates; memory DCs hold one selected 32-bit DIB section.
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
// Only 32-bit BI_RGB sections; the pixels start zeroed. `section` must be NULL.
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
// SRCCOPY (optionally with CAPTUREBLT) from the screen DC or a memory DC into a
// memory DC; the destination is clipped to its DIB, desktop pixels on no
// monitor read black. Fails when the calling thread is not on the input desktop.
BOOL BitBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int x1, int y1, DWORD rop);

namespace kvr::gdi {
// Device contexts and bitmaps currently alive, so tests can see that every
// handle a component created was released again.
std::size_t liveObjects();
}  // namespace kvr::gdi
