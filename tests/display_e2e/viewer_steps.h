// Steps of the end-to-end cases that operate the server from xtigervncviewer:
// waiting with a bound, giving the viewer the keyboard focus, pointing with
// retries, and cutting the viewer's screenshot down to the served frame.
#pragma once
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "viewers.h"

namespace kvrtest::e2e {

namespace viewers = kvrtest::viewers;
using namespace std::chrono_literals;

// Raw pixels: the viewer shows exactly what the desktop holds.
inline const std::vector<std::string> kViewerOptions = {"-PreferredEncoding=raw", "-AutoSelect=0", "-FullColor=1",
                                                        "-Shared=1"};

// Polls every 50 ms until pred holds or limit passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The viewer sends input only while its window has the keyboard focus.
inline bool focus(const viewers::Xvfb& x, const viewers::TigerViewer& v) {
  return viewers::run({"xdotool", "windowfocus", "--sync", std::to_string(v.window())}, 15000, nullptr,
                      {x.env()}) == 0;
}

// Gives the viewer the focus and does `act` until `arrived` holds, a few
// times over. The viewer sends a motion without a button change only when
// its rate-limit timer fires, and the first input after the window comes up
// may find it not yet listening; a click goes out at once with its position.
template <typename Act, typename Pred>
bool repeatUntil(const viewers::Xvfb& x, const viewers::TigerViewer& v, Act act, Pred arrived,
                 std::chrono::milliseconds eachTry = 10s, int tries = 5) {
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (!focus(x, v) || !act()) return false;
    if (eventually(arrived, eachTry)) return true;
  }
  return false;
}

// Clicks at (px, py) in the viewer until `arrived` holds.
template <typename Pred>
bool clickUntil(const viewers::Xvfb& x, viewers::TigerViewer& v, int px, int py, Pred arrived,
                std::chrono::milliseconds eachTry = 10s) {
  return repeatUntil(x, v, [&] { return v.click(px, py); }, arrived, eachTry);
}

// The top-left width x height of a screenshot (empty when it is smaller).
inline viewers::Image cropped(const viewers::Image& img, int width, int height) {
  viewers::Image c;
  if (img.width < width || img.height < height) return c;
  c.width = width;
  c.height = height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) c.rgb.push_back(img.at(x, y));
  return c;
}

}  // namespace kvrtest::e2e
