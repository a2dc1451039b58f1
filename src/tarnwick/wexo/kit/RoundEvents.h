// Round events: the discovery replies that tell the host how a round is doing,
// and the completed events that carry the round's pages.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "tarnwick/rawdata/ReadBuffer.h"

namespace tarnwick::wexo::kit {

class WexoKitHelper;

enum class RoundState { Started, Discovering, Completed, Failed };

// "started", "discovering", "completed", "failed".
const char* roundStateText(RoundState state);

// The event text: {"round": "<count>[/<rounds>]","state":"...","progress":N...}.
// For Failed, text is a ready JSON member ("\"error\":\"...\""); for the other
// states a non-empty text is a page, carried as "discoverydata".
std::string buildRoundEvent(uint64_t roundCount, uint64_t rounds, RoundState state, unsigned progress,
                            const std::string& text);
// -106 for Failed, else 0.
int32_t roundEventCode(RoundState state);

// Sends one round event to the host through the owner's delivery worker.
void sendRoundEvent(WexoKitHelper& owner, uint64_t roundCount, uint64_t rounds, RoundState state,
                    unsigned progress, const std::string& text);

// Reads the pages an output processor appended, in order, and hands each to
// fn. Reading ends at an empty page or where the bytes end or break off.
// Returns the number of pages handed over.
size_t forEachPage(rawdata::ReadBuffer pages, const std::function<void(const std::string&)>& fn);

// Every page as a completed event at 100 %.
size_t sendPageEvents(WexoKitHelper& owner, uint64_t roundCount, uint64_t rounds, rawdata::ReadBuffer pages);

}  // namespace tarnwick::wexo::kit
