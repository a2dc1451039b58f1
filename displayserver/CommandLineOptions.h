// The parsed command line of the display server.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Geometry.h"

struct CommandLineOptions {
  std::string helpText;  // the option list, filled only when "help" is given
  std::string listen = "127.0.0.1";
  bool interactive = false;
  bool viewonly = false;  // viewers may only watch
  std::vector<std::int32_t> clip;  // W, H, X, Y
  std::string targetip;
  std::int32_t targetport = 0;
  std::string username;
  std::string domain;
  std::string targetpasswd;
  bool savebandwidth = false;  // accepted, has no effect
  bool rdp = false;
  bool hyperv = false;
  // The arguments left for the RFB library's own parser: *argumentCount of
  // them in argumentCopies, element 0 being the program name.
  int* argumentCount = nullptr;
  char** argumentCopies = nullptr;

  // {X, Y, W, H}; all zero without clip.
  GrabArea clipArea() const;
};
