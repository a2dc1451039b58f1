/*
 * Cuts message heads into lines and header pairs without copying. The views handed out point into
 * the caller's text, which must stay alive while they are used. splitHead draws lines from
 * nextLine and passes trimmed pairs to its callback in the order received.
 */
#include "tarnwick/discovery/wire/textproto.h"

#include "tarnwick/https/HttpReply.h"

namespace tarnwick::discovery::wire {
namespace {

// The next line at *pos; false when no line end follows.
bool nextLine(std::string_view text, size_t& pos, std::string_view& line) {
  const size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  size_t end = nl;
  // The test against pos keeps an empty line from reaching back into the line before it.
  if (end > pos && text[end - 1] == '\r') --end;
  line = text.substr(pos, end - pos);
  pos = nl + 1;
  return true;
}
}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return net::http::headerNameEquals(a, b); }

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool splitHead(std::string_view text, std::string_view& firstLine,
               const std::function<void(std::string_view, std::string_view)>& onHeader, const HeadLimits& limits) {
  size_t pos = 0;
  if (!nextLine(text, pos, firstLine) || firstLine.size() > limits.maxLineLength) return false;
  std::string_view line;
  // Skipped lines count towards maxLines too, which bounds the work on a head full of useless
  // lines.
  for (size_t n = 0; n < limits.maxLines && nextLine(text, pos, line); ++n) {
    if (line.empty()) break;
    // An overlong header is skipped, while an overlong first line makes the whole split fail.
    if (line.size() > limits.maxLineLength) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    onHeader(trimBlanks(line.substr(0, colon)), trimBlanks(line.substr(colon + 1)));
  }
  return true;
}

}  // namespace tarnwick::discovery::wire
