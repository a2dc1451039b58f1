// Diagnostic lines of the screen capture: written straight to standard output,
// without a time stamp, and flushed at once.
#pragma once
#include <string>

namespace kvr::capture {

void writeLine(const std::string& text);
// "\n win32 error: <GetLastError()>\n"
std::string win32ErrorSuffix();

}  // namespace kvr::capture

// The source location prefix of the frame-bitmap and duplication diagnostics.
#define KVR_CAPTURE_WHERE (std::string(__FILE__) + "(" + std::to_string(__LINE__) + "): : ")
