/*
 * Turns the progress of a round into discovery replies. sendRoundEvent builds the event's JSON and
 * hands it, with the status code that fits the state, to the owner. sendPageEvents walks a buffer
 * of length-prefixed pages and sends each as an event of its own.
 */
#include "tarnwick/wexo/kit/RoundEvents.h"

#include "tarnwick/system/NumberFormat.h"
#include "tarnwick/wexo/kit/Reply.h"
#include "tarnwick/wexo/kit/WexoKitHelper.h"

namespace tarnwick::wexo::kit {

using system::NumberFormat;

const char* roundStateText(RoundState state) {
  switch (state) {
    case RoundState::Started: return "started";
    case RoundState::Discovering: return "discovering";
    case RoundState::Completed: return "completed";
    case RoundState::Failed: return "failed";
  }
  return "failed";
}

std::string buildRoundEvent(uint64_t roundCount, uint64_t rounds, RoundState state, unsigned progress,
                            const std::string& text) {
  std::string json = "{\"round\": \"" + NumberFormat::format(roundCount);
  // Round 3 of 10 reads "3/10"; with rounds 0 it reads just "3".
  if (rounds != 0) json += "/" + NumberFormat::format(rounds);
  json += "\",\"state\":\"";
  json += roundStateText(state);
  json += "\",\"progress\":" + NumberFormat::format(progress);
  // The text is inserted unescaped, so it must already be valid JSON; a failure needs a non-empty
  // member, as its comma is written regardless.
  if (state == RoundState::Failed)
    json += "," + text;
  else if (!text.empty())
    json += ",\"discoverydata\":" + text;
  json += "}";
  return json;
}

int32_t roundEventCode(RoundState state) {
  return state == RoundState::Failed ? failureCode(EventType::Discovery) : 0;
}

void sendRoundEvent(WexoKitHelper& owner, uint64_t roundCount, uint64_t rounds, RoundState state,
                    unsigned progress, const std::string& text) {
  owner.dispachtEvent(buildRoundEvent(roundCount, rounds, state, progress, text), roundEventCode(state),
                      EventType::Discovery, true);
}

size_t forEachPage(rawdata::ReadBuffer pages, const std::function<void(const std::string&)>& fn) {
  rawdata::InputBuffer in(pages);
  size_t count = 0;
  for (;;) {
    std::string page;
    try {
      in.readLengthPrefixedString(page);
    } catch (const base::Exception&) {
      break;  // the end of the bytes
    }
    if (page.empty()) break;
    // Called outside the try block, so an exception from fn reaches the caller instead of passing
    // for the end of the pages.
    fn(page);
    ++count;
  }
  return count;
}

size_t sendPageEvents(WexoKitHelper& owner, uint64_t roundCount, uint64_t rounds, rawdata::ReadBuffer pages) {
  // Several pages give several completed events with the same round number; an empty buffer gives
  // none.
  return forEachPage(pages, [&](const std::string& page) {
    sendRoundEvent(owner, roundCount, rounds, RoundState::Completed, 100, page);
  });
}

}  // namespace tarnwick::wexo::kit
