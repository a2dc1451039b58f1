// Helpers for the line-based text protocols (SSDP over UDP, HTTP heads).
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::discovery::wire {

bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix);
std::string_view trimBlanks(std::string_view s);

// Splits a message head into its first line and "Name: value" header lines,
// stopping at the blank line that ends the head or at the end of the text. A
// line cut off by the end of the text (no line end) is not reported, since it may
// be incomplete. Lines end with CRLF or a bare LF. At most maxLines header lines
// are looked at. Header lines without a colon are skipped. False when there is
// no complete first line.
struct HeadLimits {
  size_t maxLines = 64;
  size_t maxLineLength = 8192;
};
bool splitHead(std::string_view text, std::string_view& firstLine,
               const std::function<void(std::string_view name, std::string_view value)>& onHeader,
               const HeadLimits& limits = {});

}  // namespace tarnwick::discovery::wire
