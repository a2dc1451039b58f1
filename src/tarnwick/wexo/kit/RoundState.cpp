/*
 * Formats a round's event as JSON: round, state and progress first, then a tail that depends on
 * the state. roundFailureText prepares that tail for a failed round.
 */
#include "tarnwick/wexo/kit/RoundState.h"

#include "tarnwick/system/NumberFormat.h"
#include "tarnwick/wexo/kit/Reply.h"

namespace tarnwick::wexo::kit {

using system::NumberFormat;

const char* toText(RoundState state) {
  switch (state) {
    case RoundState::Started: return "started";
    case RoundState::Discovering: return "discovering";
    case RoundState::Completed: return "completed";
    case RoundState::Failed: return "failed";
  }
  return "failed";
}

std::string formatRoundEvent(uint64_t roundCount, uint64_t rounds, RoundState state, unsigned progress,
                             const std::string& text) {
  std::string json = "{\"round\": \"";
  json += NumberFormat::format(roundCount);
  if (rounds != 0) {
    json += '/';
    json += NumberFormat::format(rounds);
  }
  json += "\",\"state\":\"";
  json += toText(state);
  json += "\",\"progress\":";
  json += NumberFormat::format(progress);
  // Neither branch escapes the text. A failure must bring a complete member, since the comma
  // before it is written even when the text is empty.
  if (state == RoundState::Failed) {
    json += ',';
    json += text;
  } else if (!text.empty()) {
    json += ",\"discoverydata\":";
    json += text;
  }
  json += "}";
  return json;
}

std::string roundFailureText(const std::string& message) {
  std::string member = "\"error\":\"";
  // Escaping here keeps a quote in the message from closing the string: a"b becomes a\"b.
  member += jsonEscape(message);
  member += '"';
  return member;
}

}  // namespace tarnwick::wexo::kit
