/*
 * Keeps one factory and the source it made in a single slot, with one mutex guarding both.
 */
#include "DesktopDuplication.h"

#include <mutex>

namespace kvr::capture {

namespace {
struct Slot {
  std::mutex lock;
  std::function<std::shared_ptr<DesktopDuplication>()> factory;
  std::shared_ptr<DesktopDuplication> instance;
};
Slot& slot() {
  static Slot s;
  return s;
}
}  // namespace

void installDesktopDuplication(std::function<std::shared_ptr<DesktopDuplication>()> factory) {
  std::lock_guard guard(slot().lock);
  slot().factory = std::move(factory);
  // Dropping the cached source makes the next request use the new factory.
  slot().instance.reset();
}

std::shared_ptr<DesktopDuplication> desktopDuplication() {
  std::lock_guard guard(slot().lock);
  // The factory runs under the lock, so it must not call back into these functions.
  if (!slot().instance && slot().factory) slot().instance = slot().factory();
  return slot().instance;
}

}  // namespace kvr::capture
