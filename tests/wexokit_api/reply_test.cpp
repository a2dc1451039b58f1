/*
 * Checks the functions that turn a reply into text: the envelope, the error objects put inside it,
 * the escaping of messages and the names of data link types. Each test calls them directly and
 * compares the result with literal text, so no kit object, thread or recorder takes part. An error
 * object from apiError or taskError is the kind of text that buildEnvelope takes as its result
 * argument.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarnwick/wexo/kit/Reply.h"
#include "tarnwick/wexo/kit/WexoKitConfigure.h"

namespace kit = tarnwick::wexo::kit;
using kit::EventType;

TEST(ReplyEnvelope, EveryTypeAndCodeByteForByte) {
  // Spacing differs by family and is part of what is compared: engine envelopes have a space
  // before "result", and on success another after its colon, while the others have neither. A
  // successful configure drops the result, so "ignored" must not show up.
  struct Case {
    EventType type;
    int32_t code;
    const char* result;
    const char* expected;
  } cases[] = {
      {EventType::Configure, 0, "ignored",
       "{ \"type\":\"configure\",\"statusCode\":0,\"status\":\"OK\"}"},
      {EventType::Configure, -103, "{\"error\": \"x\"}",
       "{ \"type\":\"configure\",\"statusCode\":-103,\"status\":\"NOK\",\"result\":{\"error\": \"x\"}}"},
      {EventType::Engine, 0, "{\"state\":\"started\"}",
       "{ \"type\":\"engine\",\"statusCode\":0,\"status\":\"OK\", \"result\": {\"state\":\"started\"}}"},
      {EventType::Engine, -104, "{\"error\": \"WexoKit is not running!\" }",
       "{ \"type\":\"engine\",\"statusCode\":-104,\"status\":\"NOK\", \"result\":{\"error\": \"WexoKit "
       "is not running!\" }}"},
      {EventType::NetworkInterfaces, 0, "{}",
       "{ \"type\":\"networkinterfaces\",\"statusCode\":0,\"status\":\"OK\",\"result\":{}}"},
      {EventType::NetworkInterfaces, -105, "{\"error\": \"e\"}",
       "{ \"type\":\"networkinterfaces\",\"statusCode\":-105,\"status\":\"NOK\",\"result\":{\"error\": "
       "\"e\"}}"},
      {EventType::Discovery, 0, "{\"round\": \"1\"}",
       "{ \"type\":\"discovery\",\"statusCode\":0,\"status\":\"OK\",\"result\":{\"round\": \"1\"}}"},
      {EventType::Discovery, -106, "{\"round\": \"0\"}",
       "{ \"type\":\"discovery\",\"statusCode\":-106,\"status\":\"NOK\",\"result\":{\"round\": \"0\"}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::buildEnvelope(c.type, c.code, c.result), c.expected);
    // The text carries the family's own code whatever failure code was passed.
    if (c.code != 0) {
      // For the engine row, passing -1 must still give a text with -104.
      EXPECT_EQ(kit::buildEnvelope(c.type, -1, c.result), c.expected);
    }
  }
  EXPECT_EQ(kit::failureCode(EventType::Configure), -103);
  EXPECT_EQ(kit::failureCode(EventType::Engine), -104);
  EXPECT_EQ(kit::failureCode(EventType::NetworkInterfaces), -105);
  EXPECT_EQ(kit::failureCode(EventType::Discovery), -106);
}

TEST(ReplyEnvelope, ErrorObjectsEscapeTheMessageOnly) {
  // apiError puts a space before the closing brace and taskError does not, so the two are not
  // interchangeable in a byte comparison.
  EXPECT_EQ(kit::apiError("WexoKit already running!"), "{\"error\": \"WexoKit already running!\" }");
  EXPECT_EQ(kit::taskError("bad"), "{\"error\": \"bad\"}");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, 100% (ok)", "plain text, 100% (ok)"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\path", "C:\\\\path"},
      {"two\nlines\r\tend", "two\\nlines\\r\\tend"},
      {std::string("nul\0bel\x07", 8), "nul\\u0000bel\\u0007"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"a/b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::jsonEscape(c.in), c.out) << c.in;
}

TEST(DataLinkTypeName, TableEdges) {
  // Number 0 gives "unknown", but numbers outside the table, here -1, 97 and 1000, give "unknown
  // dlt". From 62 to 77 the user index is the number less 62, so 77 gives User15. The leading
  // space in the name for 47 is expected.
  struct Case {
    int number;
    const char* name;
  } cases[] = {
      {0, "unknown"},       {1, "BSD loopback encapsulation"},
      {2, "Ethernet"},      {8, "ARCNET"},
      {44, "ARCNET"},       {47, " Juniper ES"},
      {61, "IBM Next Federation switch"},
      {62, "User0"},        {77, "User15"},
      {78, "AbsoluteValue IEEE 802.11"},
      {85, "GPF-T (ITU-T G.7041/Y.1303)"},
      {96, "Juniper CHDLC"}, {97, "unknown dlt"},
      {1000, "unknown dlt"}, {-1, "unknown dlt"},
  };
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
  for (const auto& c : cases) EXPECT_STREQ(kit::dataLinkTypeName(c.number), c.name) << c.number;
}
