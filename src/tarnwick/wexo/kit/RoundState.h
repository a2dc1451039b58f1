// Round events: how the host learns what a discovery round is doing.
#pragma once
#include <cstdint>
#include <string>

namespace tarnwick::wexo::kit {

enum class RoundState { Started, Discovering, Completed, Failed };

// "started", "discovering", "completed", "failed".
const char* toText(RoundState state);

// {"round": "<count>[/<rounds>]","state":"<state>","progress":<n>...}: a failure
// appends its ready JSON member (text, such as "\"error\":\"...\""); the other
// states append a non-empty text as the page "discoverydata". rounds 0: no limit.
std::string formatRoundEvent(uint64_t roundCount, uint64_t rounds, RoundState state, unsigned progress,
                             const std::string& text);

// The ready failure member "\"error\":\"<message>\"", the message escaped.
std::string roundFailureText(const std::string& message);

}  // namespace tarnwick::wexo::kit
