#include "WindowsDesktopGrabber.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "DesktopDuplication.h"
#include "InputDesktop.h"

namespace {

// Row offset within a 16-row band, by sample counter modulo 16: every row of
// a band is sampled once in 16 calls, spread out rather than in order.
constexpr std::int32_t kSampleRows[16] = {0, 8, 4, 12, 2, 6, 10, 14, 1, 9, 5, 13, 3, 7, 11, 15};

// The desktop coordinate `delta` pixels on from `base`. An area may reach past
// the 32-bit coordinate range, where no monitor can be: the last coordinate
// stands for all of that (it reads black), rather than wrapping round to the
// far side of the desktop.
std::int32_t desktopOffset(std::int32_t base, std::int32_t delta) {
  return std::int32_t(std::clamp<std::int64_t>(std::int64_t(base) + delta, INT32_MIN, INT32_MAX));
}

}  // namespace

// One grab's reading of the screen into a target bitmap, through GDI or
// through the duplication source.
class CapturePass {
 public:
  explicit CapturePass(std::shared_ptr<BitmapContext> target) : target_(std::move(target)) {
    screen_.dc = GetDC(nullptr);
    sourceDC_ = screen_.dc;
    if (WindowsDesktopGrabber::useDuplication()) duplication_ = kvr::capture::desktopDuplication();
    if (duplication_)
      status_ = duplication_->acquire();
    else
      targetDC_ = target_ ? target_->memoryDC() : nullptr;
  }
  ~CapturePass() {
    if (duplication_) duplication_->release();
  }
  CapturePass(const CapturePass&) = delete;
  CapturePass& operator=(const CapturePass&) = delete;

  // Reads `source` into the target with its top-left corner at `dest`; 0 when
  // the pixels arrived, otherwise a failure code and the target is as it was.
  std::int32_t capture(const Point& dest, const GrabArea& source) {
    if (duplication_) {
      if (status_ != 0 && status_ != kvr::capture::kDuplicationBusy) return status_;
      if (!target_ || target_->size().equals(0, 0)) return std::int32_t(ERROR_INVALID_PARAMETER);
      return duplication_->copy(*target_, dest, source);
    }
    const bool none = source.isNone();
    if (!BitBlt(targetDC_, dest.x, dest.y, none ? 0 : source.width, none ? 0 : source.height, sourceDC_, source.x,
                source.y, WindowsDesktopGrabber::kRasterOperation)) {
      const DWORD error = GetLastError();
      return std::int32_t(error != 0 ? error : ERROR_GEN_FAILURE);
    }
    return 0;
  }

 private:
  struct ScreenDC {
    HDC dc = nullptr;
    HWND window = nullptr;
    bool own = false;  // false: released, not deleted
    ~ScreenDC() {
      if (dc == nullptr) return;
      if (own)
        DeleteDC(dc);
      else
        ReleaseDC(window, dc);
    }
  };

  std::int32_t status_ = 0;
  std::shared_ptr<BitmapContext> target_;
  HDC targetDC_ = nullptr;
  ScreenDC screen_;
  HDC sourceDC_ = nullptr;
  std::shared_ptr<DesktopDuplication> duplication_;
};

WindowsDesktopGrabber::WindowsDesktopGrabber(Clock clock) : clock_(std::move(clock)), lastDesktopCheck_(clock_()) {}

bool WindowsDesktopGrabber::versionSelectsDuplication() {
  OSVERSIONINFOEXA info{};
  info.dwOSVersionInfoSize = sizeof info;  // 156
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info))) return false;
  return info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion >= 6u && info.dwMinorVersion >= 2u;
}

bool WindowsDesktopGrabber::useDuplication() {
  static const bool selected = versionSelectsDuplication();
  return selected;
}

void WindowsDesktopGrabber::desktopCheck() {
  const auto now = clock_();
  if (now - lastDesktopCheck_ < kDesktopCheckInterval) return;
  if (!isInputDesktopCurrent()) switchToInputDesktop();
  lastDesktopCheck_ = now;
}

void WindowsDesktopGrabber::grabFull(kvr::RectList& out, const Point& origin,
                                     const std::shared_ptr<BitmapContext>& frame) {
  desktopCheck();
  out.clear();
  const Size size = frame ? frame->size() : Size{};
  if (size.width <= 0 || size.height <= 0) return;
  const GrabArea area{origin.x, origin.y, size.width, size.height};
  CapturePass pass(frame);
  {
    auto writing = frame->exclusiveGuard();
    pass.capture(Point{0, 0}, area);
  }
  out.push_back(kvr::Rect{0, 0, size.width, size.height});
}

void WindowsDesktopGrabber::grabChanges(kvr::RectList& out, const Point& origin,
                                        const std::shared_ptr<BitmapContext>& frame) {
  out.clear();
  const Size size = frame ? frame->size() : Size{};
  const std::int32_t w = size.width, h = size.height;
  // An empty area (or a frame bitmap that could not be made) has no changes.
  const bool hasArea = w > 0 && h > 0;
  if (hasArea) {
    if (w != lastWidth_ || h != lastHeight_ || !band_) {
      band_ = makeBitmap(Size{w, kCopyBand});
      tiles_.resize((w + kTileSize - 1) / kTileSize, (h + kTileSize - 1) / kTileSize);
      lastWidth_ = w;
      lastHeight_ = h;
    }
    tiles_.clearAll();
  }
  desktopCheck();
  if (!hasArea) {
    runPostGrab();
    return;
  }
  if (!band_->size().equals(w, kCopyBand)) {
    band_.reset();  // made again on the next call
    runPostGrab();
    return;
  }
  const GrabArea area{origin.x, origin.y, w, h};
  CapturePass pass(band_);
  scan(pass, area, *frame);
  tiles_.merge(kGapFill);
  out = tiles_.extractRects();
  for (auto& r : out) r = r.scaled(kTileSize, kTileSize).clipped(0, 0, w, h);
  copyInBands(pass, area, *frame, out);
  // Still inside the pass: a duplication frame is given back only after the callback.
  runPostGrab();
}

void WindowsDesktopGrabber::runPostGrab() {
  if (postGrab_) postGrab_();
}

void WindowsDesktopGrabber::scan(CapturePass& pass, const GrabArea& area, BitmapContext& frame) {
  // Kept modulo 16, which is all the table needs, so a long run never overflows it.
  sampleCounter_ = (sampleCounter_ + 1) % 16;
  const std::int32_t offset = kSampleRows[sampleCounter_];
  const std::int32_t w = area.width, h = area.height;
  const auto* sample = reinterpret_cast<const std::uint32_t*>(band_->pixelAddress(0, 0));
  for (std::int32_t row = offset; row < h; row += kTileSize) {
    // A row that could not be read is not compared: what the band bitmap
    // holds from an earlier read must not count as a change.
    if (pass.capture(Point{0, 0}, GrabArea{area.x, desktopOffset(area.y, row), w, 1}) != 0) continue;
    const auto* current = reinterpret_cast<const std::uint32_t*>(frame.pixelAddress(0, row));
    for (std::int32_t col = 0; col < w;) {
      if (col % kTileSize == 0 && tiles_.test(col / kTileSize, row / kTileSize)) {
        col += kTileSize;
        continue;
      }
      if (sample[col] == current[col]) {
        ++col;
        continue;
      }
      markAround(col, row, w, h);
      col = (col / kTileSize + 1) * kTileSize;
    }
  }
}

void WindowsDesktopGrabber::markAround(std::int32_t col, std::int32_t row, std::int32_t w, std::int32_t h) {
  tiles_.setRect(kvr::Rect{std::max(0, col - kMarkMargin) / kTileSize, std::max(0, row - kMarkMargin) / kTileSize,
                           std::min(col + 2 * kMarkMargin, w + kTileSize - 1) / kTileSize,
                           std::min(row + 2 * kMarkMargin, h + kTileSize - 1) / kTileSize});
}

void WindowsDesktopGrabber::copyInBands(CapturePass& pass, const GrabArea& area, BitmapContext& frame,
                                        kvr::RectList& list) {
  const std::int32_t w = area.width, h = area.height;
  bool anyFailed = false;
  std::vector<bool> bandRead;
  for (std::int32_t b = 0; b < h; b += kCopyBand) {
    kvr::RectList moved = list;
    translate(moved, 0, -b);
    clipTo(moved, w, kCopyBand);
    const kvr::Rect box = boundingBox(moved);
    bool ok = true;
    if (!box.isEmpty()) {
      // A band that could not be read is not copied: its stale pixels would
      // enter the frame as changes.
      ok = pass.capture(Point{box.left, box.top},
                        GrabArea{desktopOffset(area.x, box.left), desktopOffset(area.y, b + box.top), box.width(),
                                 box.height()}) == 0;
      if (ok) {
        auto writing = frame.exclusiveGuard();
        for (const auto& q : moved) {
          if (q.isEmpty()) continue;
          for (std::int32_t i = 0; i < q.height(); ++i)
            std::memcpy(frame.pixelAddress(q.left, b + q.top + i), band_->pixelAddress(q.left, q.top + i),
                        std::size_t(q.width()) * 4);
        }
      }
    }
    bandRead.push_back(ok);
    anyFailed = anyFailed || !ok;
  }
  if (!anyFailed) return;
  // Report only what reached the frame: the parts of each rectangle in bands that were read.
  kvr::RectList copied;
  for (const auto& r : list) {
    bool whole = true;
    for (std::int32_t b = 0; b < h; b += kCopyBand)
      if (!bandRead[std::size_t(b / kCopyBand)] && !r.clipped(0, b, w, b + kCopyBand).isEmpty()) whole = false;
    if (whole) {
      copied.push_back(r);
      continue;
    }
    for (std::int32_t b = 0; b < h; b += kCopyBand) {
      const kvr::Rect part = r.clipped(0, b, w, b + kCopyBand);
      if (bandRead[std::size_t(b / kCopyBand)] && !part.isEmpty()) copied.push_back(part);
    }
  }
  list = std::move(copied);
}
