// Captures the local desktop into the frame bitmap and finds what changed by
// sampling one row of every 16-row band per call.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "DirtyTileMap.h"
#include "MonitorListGrabber.h"

class WindowsDesktopGrabber : public MonitorListGrabber {
 public:
  static constexpr std::int32_t kTileSize = 16;
  static constexpr std::int32_t kMarkMargin = 16;
  static constexpr std::int32_t kGapFill = 8;
  static constexpr std::int32_t kCopyBand = 300;
  static constexpr std::chrono::milliseconds kDesktopCheckInterval{250};
  static constexpr DWORD kRasterOperation = SRCCOPY | CAPTUREBLT;  // 0x40CC0020

  // The clock of the desktop-check gate; monotonic, so a wall-clock step
  // neither stalls nor hurries the check.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit WindowsDesktopGrabber(Clock clock = &std::chrono::steady_clock::now);
  ~WindowsDesktopGrabber() override = default;

  std::int32_t initStatus() override { return 0; }
  void stop() override {}
  std::int32_t paintMonitors(GrabArea, const ImageView&) override { return 0; }
  void grabFull(kvr::RectList& out, const Point& origin, const std::shared_ptr<BitmapContext>& frame) override;
  void grabChanges(kvr::RectList& out, const Point& origin, const std::shared_ptr<BitmapContext>& frame) override;
  void setPostGrabCallback(PostGrabCallback callback) override { postGrab_ = std::move(callback); }
  void createBitmap(std::shared_ptr<BitmapContext>& out, const Size& size) override { out = makeBitmap(size); }

  // The Windows version test, asked once per process: duplication only on the
  // NT platform with major >= 6 and, on its own, minor >= 2.
  static bool useDuplication();
  // The same test on the version Windows reports now.
  static bool versionSelectsDuplication();

 private:
  void desktopCheck();
  void runPostGrab();
  void scan(class CapturePass& pass, const GrabArea& area, BitmapContext& frame);
  void markAround(std::int32_t col, std::int32_t row, std::int32_t w, std::int32_t h);
  void copyInBands(CapturePass& pass, const GrabArea& area, BitmapContext& frame, kvr::RectList& list);

  std::int32_t lastWidth_ = 0;
  std::int32_t lastHeight_ = 0;
  DirtyTileMap tiles_;
  std::shared_ptr<BitmapContext> band_;
  Clock clock_;
  std::chrono::steady_clock::time_point lastDesktopCheck_;
  std::int32_t sampleCounter_ = 0;
  PostGrabCallback postGrab_;
};
