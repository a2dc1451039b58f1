#include "RdpSession.h"

#include <iostream>

std::int32_t InterimRdpSession::connect(const std::string&, std::int32_t, const std::string&, const std::string&,
                                        const std::string&, std::int32_t width, std::int32_t height) {
  width_ = width;
  height_ = height;
  std::cout << "Could not connect to RDP backend.\n" << std::endl;
  ended_ = true;
  return 0;
}
