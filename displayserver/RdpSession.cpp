/*
 * Records the requested size and marks the session ended at once, so a main loop that depends on
 * it stops.
 */
#include "RdpSession.h"

#include "rfbprimitives.h"

std::int32_t InterimRdpSession::connect(const std::string&, std::int32_t, const std::string&, const std::string&,
                                        const std::string&, std::int32_t width, std::int32_t height) {
  width_ = width;
  height_ = height;
  rfbWriteUnstamped("Could not connect to RDP backend.\n\n");
  ended_ = true;
  return 0;
}
