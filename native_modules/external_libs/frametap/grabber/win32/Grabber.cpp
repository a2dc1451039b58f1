#include "Grabber.h"

#include "WindowsDesktopGrabber.h"

Grabber* createGrabber(std::int32_t type) {
  switch (type) {
    case 1:
    case 2:
      return new WindowsDesktopGrabber();
    default:
      return nullptr;  // 3: the RDP-fed grabber is not part of this build yet
  }
}
