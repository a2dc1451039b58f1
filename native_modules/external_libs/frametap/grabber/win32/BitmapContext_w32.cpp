/*
 * Builds a 32-bit top-down DIB section, selects it into a memory DC and exposes its pixels through
 * a view. The constructor returns at the first step that fails, so the view keeps null data and
 * size 0 x 0 unless all of them worked. The destructor undoes just the steps that happened.
 */
#include "BitmapContext_w32.h"

#include <cstring>

#include "CaptureLog.h"

void ImageView::release() {
  if (owns) delete[] data;
  data = nullptr;
  owns = false;
}

void ImageView::set(std::int32_t w, std::int32_t h, std::uint8_t* pixels) {
  release();
  width = w;
  height = h;
  stride = 4 * w;
  data = pixels;
  if (data != nullptr)
    for (std::int32_t row = 0; row < h; ++row) std::memset(data + std::size_t(row) * std::size_t(stride), 0, std::size_t(stride));
  owns = false;
}

BitmapContext::BitmapContext(std::int32_t width, std::int32_t height) {
  using kvr::capture::win32ErrorSuffix;
  using kvr::capture::writeLine;
  info_.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info_.bmiHeader.biWidth = width;
  info_.bmiHeader.biHeight = -height;  // top-down rows
  info_.bmiHeader.biPlanes = 1;
  info_.bmiHeader.biBitCount = 32;
  info_.bmiHeader.biCompression = BI_RGB;

  void* pixels = nullptr;
  bitmap_ = CreateDIBSection(nullptr, &info_, DIB_RGB_COLORS, &pixels, nullptr, 0);
  if (bitmap_ == nullptr) {
    // A failure for a 0 x 0 bitmap is expected and stays out of the log.
    if (width != 0 || height != 0)
      writeLine(KVR_CAPTURE_WHERE + "could not generate Windows Context for bitmap " + win32ErrorSuffix());
    return;
  }
  memoryDC_ = CreateCompatibleDC(nullptr);
  if (memoryDC_ == nullptr) {
    writeLine(KVR_CAPTURE_WHERE + "could not create hdc: " + win32ErrorSuffix());
    return;
  }
  previous_ = SelectObject(memoryDC_, bitmap_);
  if (previous_ == nullptr) {
    writeLine(KVR_CAPTURE_WHERE + "could not select bitmap into DC: " + win32ErrorSuffix());
    return;
  }
  // The DIB section owns the pixels, so the view must not free them; they go with DeleteObject.
  view_.set(width, height, static_cast<std::uint8_t*>(pixels));
}

BitmapContext::~BitmapContext() {
  if (memoryDC_ != nullptr) {
    // A bitmap cannot be deleted while it is selected into a DC, so the previous object goes back
    // first.
    if (previous_ != nullptr) SelectObject(memoryDC_, previous_);
    DeleteDC(memoryDC_);
  }
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
}

std::uint8_t* BitmapContext::pixelAddress(std::int32_t x, std::int32_t y) {
  // With width 100 the stride is 400, so pixel (3, 2) lies at byte 2 * 400 + 4 * 3 = 812.
  return view_.data + std::ptrdiff_t(y) * view_.stride + std::ptrdiff_t(4) * x;
}

Size BitmapContext::size() const { return Size{view_.width, view_.height}; }

std::shared_ptr<BitmapContext> makeBitmap(const Size& size) {
  return std::make_shared<BitmapContext>(size.width, size.height);
}
