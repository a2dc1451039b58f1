/*
 * Turns the clip list W, H, X, Y into an X, Y, W, H area.
 */
#include "CommandLineOptions.h"

GrabArea CommandLineOptions::clipArea() const {
  if (clip.size() < 4) return GrabArea{};
  return GrabArea{clip[2], clip[3], clip[0], clip[1]};
}
