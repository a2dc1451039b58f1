// The pixel source the desktop grabber reads through when the Windows version
// selects desktop duplication: one process-wide source, made on first use.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "BitmapContext_w32.h"
#include "Geometry.h"

class DesktopDuplication {
 public:
  virtual ~DesktopDuplication() = default;
  // Start of a capture pass: 0, or a failure code (kDuplicationBusy still
  // lets the outputs that could be set up be read).
  virtual std::int32_t acquire() = 0;
  // Copies `source` (desktop coordinates) into `target` at `dest`; 0 on success.
  virtual std::int32_t copy(BitmapContext& target, const Point& dest, const GrabArea& source) = 0;
  // End of a capture pass.
  virtual std::int32_t release() = 0;
};

namespace kvr::capture {

constexpr std::int32_t kRestartCapture = 100000;
constexpr std::int32_t kNoSuchOutput = 100001;
constexpr std::int32_t kDuplicationBusy = 100002;

// Installs how the source is made; until then there is none and the grabber
// captures through GDI.
void installDesktopDuplication(std::function<std::shared_ptr<DesktopDuplication>()> factory);
// The process-wide source, made by the installed factory on first use; null without one.
std::shared_ptr<DesktopDuplication> desktopDuplication();

}  // namespace kvr::capture
