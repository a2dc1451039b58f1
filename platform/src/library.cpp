// LoadLibraryA and friends over dlopen. The Windows names the program binds
// map to the Linux shared objects that provide the same entry points.
#include "kvrwin/library.h"

#include <dlfcn.h>
#include <strings.h>

#include <map>
#include <mutex>
#include <string>

namespace {

struct Alias {
  const char* windowsName;
  const char* sharedObject;
};

// FreeRDP 2 keeps core, codec, common and locale in one library; the
// duplication libraries are the project's own simulation of Direct3D 11/DXGI.
constexpr Alias kAliases[] = {
    {"libfreerdp-core.dll", "libfreerdp2.so.2"},   {"libfreerdp-locale.dll", "libfreerdp2.so.2"},
    {"libfreerdp-common.dll", "libfreerdp2.so.2"}, {"libfreerdp-codec.dll", "libfreerdp2.so.2"},
    {"Dxgi.DLL", "libkvrduplication.so"},          {"D3D11.DLL", "libkvrduplication.so"},
};

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// Built on first use: binders are global objects constructed before main.
std::map<std::string, std::string, CaseLess>& extraAliases() {
  static std::map<std::string, std::string, CaseLess> table;
  return table;
}
std::mutex& aliasLock() {
  static std::mutex m;
  return m;
}

}  // namespace

namespace kvr::winlib {

void mapLibrary(const char* windowsName, const char* sharedObject) {
  std::lock_guard guard(aliasLock());
  extraAliases()[windowsName] = sharedObject;
}

const char* sharedObjectFor(const char* windowsName) {
  {
    std::lock_guard guard(aliasLock());
    auto it = extraAliases().find(windowsName);
    if (it != extraAliases().end()) return it->second.c_str();
  }
  for (const auto& a : kAliases)
    if (strcasecmp(a.windowsName, windowsName) == 0) return a.sharedObject;
  return windowsName;
}

}  // namespace kvr::winlib

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* handle = dlopen(kvr::winlib::sharedObjectFor(fileName), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == nullptr || procName == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* entry = dlsym(module, procName);
  if (entry == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(entry);
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
