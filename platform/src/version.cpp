/*
 * Reports the Windows version configured on the virtual desktop. An injected failure is consulted
 * first, then the structure size decides between the plain and the extended record, and any other
 * size is refused before a field is written.
 */
#include "kvrwin/version.h"

#include <cstring>

#include "injected_failure.h"
#include "kvrwin/virtual_desktop.h"

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  auto& desk = kvr::vdesk::VirtualDesktop::instance();
  if (kvr::vdesk::injectedFailure(kvr::vdesk::Call::GetVersionExA)) return FALSE;
  if (info == nullptr ||
      (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const auto v = desk.version();
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = v.platformId;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  // Copies at most one byte less than the field holds, so the zeroed last byte ends even a
  // truncated service pack name.
  std::strncpy(info->szCSDVersion, v.servicePack.c_str(), sizeof info->szCSDVersion - 1);
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXA>(info);
    ex->wServicePackMajor = ex->wServicePackMinor = ex->wSuiteMask = 0;
    ex->wProductType = 1;  // VER_NT_WORKSTATION
    ex->wReserved = 0;
  }
  return TRUE;
}
