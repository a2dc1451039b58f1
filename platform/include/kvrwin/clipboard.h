// Clipboard (CF_UNICODETEXT), global memory and code-page conversion.
// The clipboard and the global memory blocks live in the built-in virtual
// desktop (kvrwin/virtual_clipboard.h).
#pragma once
#include "kvrwin/types.h"

struct HWND__;
using HWND = HWND__*;
using HGLOBAL = HANDLE;
using LPBOOL = BOOL*;

#define CF_TEXT 1u
#define CF_BITMAP 2u
#define CF_OEMTEXT 7u
#define CF_DIB 8u
#define CF_UNICODETEXT 13u
#define CF_DIBV5 17u

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x0008u
#define WC_ERR_INVALID_CHARS 0x0080u

#define ERROR_NOT_LOCKED 158u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_CLIPBOARD_NOT_OPEN 1418u

// Only one thread at a time has the clipboard open; another thread's open
// fails with ERROR_ACCESS_DENIED.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
// Frees every block the clipboard holds.
BOOL EmptyClipboard();
// On success the clipboard owns the block (it is freed by the next empty or
// by a later block of the same format); on failure the caller still owns it.
HANDLE SetClipboardData(UINT format, HANDLE memory);
// The clipboard's own block: lock it to read, never free it.
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL memory);
// Non-zero while the block stays locked; 0 with the last error ERROR_SUCCESS
// when the last lock went, or with ERROR_NOT_LOCKED when it held none.
BOOL GlobalUnlock(HGLOBAL memory);
// NULL on success, the handle itself on failure.
HGLOBAL GlobalFree(HGLOBAL memory);
SIZE_T GlobalSize(HGLOBAL memory);

// Code page CP_UTF8 only (UTF-16 held as char16_t). A length of -1 takes the
// text up to and including its terminator; an output size of 0 asks for the
// count. Invalid sequences become U+FFFD unless the flag asks to fail on them
// (ERROR_NO_UNICODE_TRANSLATION).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR out, int outCount);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR out, int outCount,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar);
