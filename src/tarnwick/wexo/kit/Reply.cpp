/*
 * Assembles reply texts by plain concatenation. buildEnvelope picks a fixed opening by event type
 * and success, then adds the result and the closing brace. apiError and taskError build small
 * error objects that can serve as that result, their message passed through jsonEscape so that it
 * cannot end the string early.
 */
#include "tarnwick/wexo/kit/Reply.h"

#include <cstdio>

namespace tarnwick::wexo::kit {

int32_t failureCode(EventType type) {
  switch (type) {
    case EventType::Configure: return -103;
    case EventType::Engine: return -104;
    case EventType::NetworkInterfaces: return -105;
    case EventType::Discovery: return -106;
  }
  // Reached only by a value outside the enumerators.
  return -103;
}

std::string buildEnvelope(EventType type, int32_t code, std::string_view result) {
  // Only zero or non-zero counts: code -1 for Engine still reads -104, because the number is part
  // of the fixed text. Those numbers have to agree with failureCode.
  const bool ok = code == 0;
  std::string text;
  text.reserve(result.size() + 96);
  switch (type) {
    case EventType::Configure:
      // The successful configure reply carries no result at all.
      if (ok) return "{ \"type\":\"configure\",\"statusCode\":0,\"status\":\"OK\"}";
      text = "{ \"type\":\"configure\",\"statusCode\":-103,\"status\":\"NOK\",\"result\":";
      break;
    case EventType::Engine:
      text = ok ? "{ \"type\":\"engine\",\"statusCode\":0,\"status\":\"OK\", \"result\": "
                : "{ \"type\":\"engine\",\"statusCode\":-104,\"status\":\"NOK\", \"result\":";
      break;
    case EventType::NetworkInterfaces:
      text = ok ? "{ \"type\":\"networkinterfaces\",\"statusCode\":0,\"status\":\"OK\",\"result\":"
                : "{ \"type\":\"networkinterfaces\",\"statusCode\":-105,\"status\":\"NOK\",\"result\":";
      break;
    case EventType::Discovery:
      text = ok ? "{ \"type\":\"discovery\",\"statusCode\":0,\"status\":\"OK\",\"result\":"
                : "{ \"type\":\"discovery\",\"statusCode\":-106,\"status\":\"NOK\",\"result\":";
      break;
  }
  text.append(result);
  text.push_back('}');
  return text;
}

std::string jsonEscape(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    // As a signed char, the UTF-8 byte 0xC3 would be -61 and pass the test for control characters
    // below; unsigned it is 195 and is copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

std::string apiError(std::string_view message) {
  return "{\"error\": \"" + jsonEscape(message) + "\" }";
}

std::string taskError(std::string_view message) {
  return "{\"error\": \"" + jsonEscape(message) + "\"}";
}

}  // namespace tarnwick::wexo::kit
