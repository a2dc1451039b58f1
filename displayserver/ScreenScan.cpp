#include "ScreenScan.h"

#include <iostream>

namespace qm {

Scan::Scan(MarkRect markRect) : markRect_(std::move(markRect)) {}

Scan::~Scan() {
  if (grabber_) grabber_->stop();
}

std::int32_t Scan::init(const GrabArea& area, std::int32_t type) {
  // Every grabber of this system discards the change callback: none is given.
  return setup(area, type, ChangeCallback{});
}

std::int32_t Scan::setup(const GrabArea& requested, std::int32_t type, ChangeCallback changeCallback) {
  if (!grabber_) {
    std::unique_ptr<Grabber> made(createGrabber(type));
    if (!made || made->initStatus() != 0) return kSetupFailed;
    if (changeCallback) made->setChangeCallback(changeCallback);
    // The RDP-fed capture (type 3) is fed by the session's bitmap updates;
    // this build has no such grabber, so createGrabber already refused it.
    grabber_ = std::move(made);
  }
  GrabArea area = requested;
  if (area.isNone()) grabber_->virtualScreenArea(area);
  if (area.width <= 0 || area.height <= 0 || area.width > kMaxExtent || area.height > kMaxExtent) {
    std::cerr << "Error: Can't get grabbing rectangle" << std::endl;
    return kSetupFailed;
  }
  std::shared_ptr<BitmapContext> frame = frame_;
  if (!frame || !(frame->size() == Size{area.width, area.height})) {
    grabber_->createBitmap(frame, Size{area.width, area.height});
    // A bitmap whose creation failed has size {0, 0}: the old area stays.
    if (!frame || !(frame->size() == Size{area.width, area.height})) {
      std::cerr << "Error: Can't get grabbing rectangle" << std::endl;
      return kSetupFailed;
    }
  }
  area_ = area;
  frame_ = std::move(frame);
  return 0;
}

std::uint8_t* Scan::framebuffer() {
  return frame_ ? frame_->pixelAddress(0, 0) : nullptr;
}

std::shared_mutex* Scan::pixelLock() const {
  // The bitmap hands out guards, not its mutex; a guard names the mutex it
  // holds. Called on the main thread, which is the only writer.
  return frame_ ? frame_->sharedGuard().mutex() : nullptr;
}

std::int32_t Scan::grabFull() {
  if (area_.isNone()) {
    std::cerr << "Error: no grabbing rect" << std::endl;
    return kSetupFailed;
  }
  grabber_->grabFull(changes_, Point{area_.x, area_.y}, frame_);
  return 0;
}

void Scan::refreshAll() {
  if (!hasFrame()) return;
  if (grabFull() != 0) return;
  markRect_(0, 0, area_.width, area_.height);
}

void Scan::update() {
  if (!hasFrame()) return;
  // The grabber has written every rectangle's pixels before it returns, so a
  // viewer that read part of one meanwhile gets it again with the next update.
  grabber_->grabChanges(changes_, Point{area_.x, area_.y}, frame_);
  for (const kvr::Rect& r : changes_) markRect_(r.left, r.top, r.right, r.bottom);
}

void Scan::resetGrabber() {
  if (grabber_) grabber_->reset();
}

}  // namespace qm
