// Reply envelopes: every text the host receives is one of these, byte for byte.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::wexo::kit {

enum class EventType { Configure, Engine, NetworkInterfaces, Discovery };

// The statusCode a failure of this family carries (-103 to -106).
int32_t failureCode(EventType type);

// The whole reply: the opening chosen by type and code, the result, "}".
// The result is inserted as given; producers pass a JSON value.
std::string buildEnvelope(EventType type, int32_t code, std::string_view result);

// The message as the inside of a JSON string: quotes, backslashes and control
// characters escaped; every other byte, UTF-8 included, kept as it is.
std::string jsonEscape(std::string_view message);

// "{\"error\": \"<message>\" }": the API's own failures (blank before the brace).
std::string apiError(std::string_view message);
// "{\"error\": \"<message>\"}": configuration and listing failures.
std::string taskError(std::string_view message);

}  // namespace tarnwick::wexo::kit
