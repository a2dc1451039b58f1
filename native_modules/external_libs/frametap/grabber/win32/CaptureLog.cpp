/*
 * Writes diagnostics to standard output and formats the last Win32 error for them.
 */
#include "CaptureLog.h"

#include <cstdio>

#include "windows.h"

namespace kvr::capture {

void writeLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Call this before another Win32 call can overwrite the thread's error code.
std::string win32ErrorSuffix() { return "\n win32 error: " + std::to_string(unsigned(GetLastError())) + "\n"; }

}  // namespace kvr::capture
