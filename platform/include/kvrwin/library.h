// Run-time binding: LoadLibraryA, GetProcAddress, FreeLibrary over dlopen.
#pragma once
#include "kvrwin/types.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using FARPROC = std::intptr_t (*)();

// The Windows library names the program binds (compared without regard to
// case) map to Linux shared objects; any other name goes to dlopen as given.
HMODULE LoadLibraryA(LPCSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);

namespace kvr::winlib {
// Maps a further Windows library name to a shared object (tests bind their own).
void mapLibrary(const char* windowsName, const char* sharedObject);
// The shared object a Windows library name loads, or the name itself.
const char* sharedObjectFor(const char* windowsName);
}  // namespace kvr::winlib
