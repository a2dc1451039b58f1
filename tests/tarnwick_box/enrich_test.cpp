// Whole enrichments: the output processor posts a fixture round to a local
// HTTPS service inside the test's own namespace; the service takes the form
// apart, reads the body with protobuf's delimited reader and answers as each
// case needs. The console line and the pages show the outcome.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>

#include "fixture_network.h"
#include "netns.h"
#include "service_messages.h"
#include "tarnwick/https/Endpoints.h"
#include "tarnwick/https/HttpsAsyncClient.h"
#include "tarnwick/system/System.h"
#include "tarnwick/https/Endpoints.h"
#include "tarnwick/wexo/kit/RoundEvents.h"
#include "tarnwick/wexo/kit/WexoKitOutputProcessor.h"
#include "tls_test_support.h"

using namespace kittest;
namespace pb = tarnwick::box::pb;
using boxtest::delimited;
using boxtest::status;

namespace {

std::string http(int code, const std::string& body) {
  // The length is taken from the string's size, so binary bodies with zero bytes are framed
  // correctly.
  return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the service received in one request.
struct Received {
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> fields;  // every text field, in order
  // True only if the discovery message parsed and the nodes after it ended exactly at the end of
  // the data; it stays false when the request had no "f" part.
  bool bodyRead = false;
  pb::NetDiscovery discovery;
  std::vector<pb::NetNode> nodes;
};

// Splits a multipart form by searching for its boundary. Text parts go to fields, and the part
// named "f" is decoded as one NetDiscovery followed by nodes. A request without a boundary returns
// with just the request line filled in.
Received parseRequest(const std::string& request) {
  Received r;
  r.requestLine = request.substr(0, request.find("\r\n"));
  auto b = request.find("boundary=");
  if (b == std::string::npos) return r;
  // Skips the nine characters of "boundary=" and takes the rest of the header line as it stands,
  // so the boundary has to be unquoted and the last parameter. In the form each one has "--" in
  // front.
  const std::string boundary = "--" + request.substr(b + 9, request.find("\r\n", b) - b - 9);
  std::string form = request.substr(request.find("\r\n\r\n") + 4);
  size_t pos = form.find(boundary);
  while (pos != std::string::npos) {
    // The two extra characters are the line break after a boundary. After the closing boundary
    // they are its trailing "--"; no further blank line follows, so headEnd is npos and the loop
    // ends.
    size_t headStart = pos + boundary.size() + 2;
    size_t headEnd = form.find("\r\n\r\n", headStart);
    // The search includes the line break before the next boundary, which belongs to the delimiter
    // and must not end up in the value.
    size_t next = form.find("\r\n" + boundary, headEnd);
    if (headEnd == std::string::npos || next == std::string::npos) break;
    const std::string head = form.substr(headStart, headEnd - headStart);
    const std::string value = form.substr(headEnd + 4, next - headEnd - 4);
    // Takes the first match, so name has to come before any filename, which contains the same
    // text.
    auto n = head.find("name=\"");
    const std::string name = head.substr(n + 6, head.find('"', n + 6) - n - 6);
    if (name == "f") {
      // The stream reads from value's memory without copying it, so value has to outlive both
      // streams.
      google::protobuf::io::ArrayInputStream raw(value.data(), static_cast<int>(value.size()));
      google::protobuf::io::CodedInputStream in(&raw);
      bool eof = false;
      r.bodyRead = google::protobuf::util::ParseDelimitedFromCodedStream(&r.discovery, &in, &eof);
      // Runs until a read fails. The reader sets eof only when the data ended before the first
      // byte of another message, so a node that is cut off leaves it false.
      while (r.bodyRead) {
        pb::NetNode node;  // the delimited reader merges into what it is given
        if (!google::protobuf::util::ParseDelimitedFromCodedStream(&node, &in, &eof)) break;
        r.nodes.push_back(node);
      }
      r.bodyRead = r.bodyRead && eof;
    } else {
      r.fields.emplace_back(name, value);
    }
    // Steps over the line break so that pos is again at the start of a boundary, as after the
    // first search.
    pos = next + 2;
  }
  return r;
}

// The identified network: every received node gets an identifier, and the
// service counts one node as down.
std::string identify(const Received& r, int nodesToSend) {
  // Starts from the received message, so whatever the service does not change goes back as it
  // came.
  pb::NetDiscovery d = r.discovery;
  d.mutable_network()->set_nodesdowncount(1);
  // Announces all received nodes, however many are sent. With five received and nodesToSend at 4,
  // the reply lacks its last node, which one of the failure rows relies on.
  d.mutable_network()->set_nodecount(static_cast<int32_t>(r.nodes.size()));
  std::string body = status(200) + delimited(d);
  for (int i = 0; i < nodesToSend && i < static_cast<int>(r.nodes.size()); ++i) {
    pb::NetNode n = r.nodes[i];
    n.clear_deviceids();  // the service's identification replaces the kit's own
    auto* id = n.add_deviceids();
    id->set_type("BOX");
    // A text that only the service produces, so finding it in a page proves that the page shows
    // the service's nodes.
    id->set_device_type("Gadget " + std::to_string(i));
    id->set_rank(0.9);
    body += delimited(n);
  }
  return body;
}

// Each test gets its own network namespace, TLS server and endpoint settings. enrich() runs the
// processor once; the server's handler parses the request, stores it in received and replies with
// what answer returns. A test changes answer or the endpoints before it calls enrich().
class EnrichTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useUtc(); }
  void SetUp() override {
    KVR_REQUIRE_NETNS();
    ns = std::make_unique<kvrtest::NetNs>("enrich");
    inNs = std::make_unique<kvrtest::InNamespace>(ns->name());
    // Makes the client accept the test server's certificate; without this property the connection
    // fails, as a later test shows.
    props().setProperty(tarnwick::net::http::HttpsAsyncClient::CA_FILE_PROPERTY, kvrtest::TestPki::get().caCert);
    server = std::make_unique<kvrtest::ScriptedTlsServer>(
        ns->name(), kvrtest::TestPki::get().serverCert, kvrtest::TestPki::get().serverKey,
        [this](const std::string& request) -> std::optional<std::string> {
          Received r = parseRequest(request);
          std::lock_guard<std::mutex> lock(mutex);
          // Stored before the answer is made, so a processor that has its reply can rely on the
          // request being in received.
          received.push_back(r);
          return answer(r);
        });
    tarnwick::box::initEndpointAndOp(true);
    pointAt("production", "localhost:" + std::to_string(server->port()));
    // Nothing listens on this port, so a request that takes the wrong endpoint fails instead of
    // passing unnoticed.
    pointAt("test", "localhost:1");
  }
  void TearDown() override {
    // The endpoint choice and the properties outlive the fixture object, so they are put back for
    // the next test.
    tarnwick::box::initEndpointAndOp(true);
    for (const char* k : {"tarnwick.box.endpoint.production.host", "tarnwick.box.endpoint.production.path",
                          "tarnwick.box.endpoint.test.host", "tarnwick.box.endpoint.test.path",
                          tarnwick::net::http::HttpsAsyncClient::CA_FILE_PROPERTY})
      props().removeProperty(k);
    // The handler uses mutex, received and answer, which are declared after server and would be
    // destroyed before it. Resetting it here ends it while they still exist; the namespace goes
    // last, as it was created first.
    server.reset();
    inNs.reset();
    ns.reset();
  }
  static tarnwick::system::Properties& props() { return tarnwick::system::System::getProperties(); }
  static void pointAt(const std::string& mode, const std::string& host) {
    props().setProperty("tarnwick.box.endpoint." + mode + ".host", host);
    props().setProperty("tarnwick.box.endpoint." + mode + ".path", "/kit/identifynetwork");
  }

  struct Outcome {
    std::string console;
    std::vector<std::string> pages;
  };
  Outcome enrich() {
    kit::WexoKitOutputProcessor processor("wexo-kit-embedded \"1.3.0\" linux lib");
    tarnwick::rawdata::AutoResizeStackBuffer<512> out;
    // Capturing covers just the call to process(), so console holds nothing but the processor's
    // own output.
    testing::internal::CaptureStdout();
    processor.process(fixtureNetwork(), true, "account-1", "client-1", out);
    Outcome o;
    o.console = testing::internal::GetCapturedStdout();
    tarnwick::wexo::kit::forEachPage(out.getWriteBuffer().toReadBuffer(),
                                     [&](const std::string& p) { o.pages.push_back(p); });
    return o;
  }

  std::unique_ptr<kvrtest::NetNs> ns;
  std::unique_ptr<kvrtest::InNamespace> inNs;
  std::unique_ptr<kvrtest::ScriptedTlsServer> server;
  std::mutex mutex;
  std::vector<Received> received;
  // The default reply identifies all five nodes of the fixture round. The handler looks this
  // member up for each request, so assigning a new function takes effect at the next enrich().
  std::function<std::string(const Received&)> answer = [](const Received& r) { return http(200, identify(r, 5)); };
};

bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

}  // namespace

// The request carries the four fields in order and the round's messages;
// the pages then show the service's nodes and counts under the local header.
TEST_F(EnrichTest, SuccessRendersTheServicesNetwork) {
  Outcome o = enrich();
  EXPECT_EQ(o.console, "");
  ASSERT_EQ(received.size(), 1u);
  const Received& r = received[0];
  EXPECT_EQ(r.requestLine, "POST /kit/identifynetwork HTTP/1.1");  // no account ids in the URL
  EXPECT_EQ(r.fields, (std::vector<std::pair<std::string, std::string>>{{"ci", "02:00:00:00:00:01"},
                                                                      {"s", "192.168.1.0/24-02:00:00:00:00:FE"},
                                                                      {"kcid", "client-1"},
                                                                      {"klid", "account-1"}}));
  ASSERT_TRUE(r.bodyRead);
  EXPECT_EQ(r.discovery.header().magic(), "tarnwick wexo network");
  EXPECT_EQ(r.discovery.network().networkid(), "192.168.1.0/24-02:00:00:00:00:FE");
  // The quotes in the processor's version text have to arrive unescaped in the message.
  EXPECT_EQ(r.discovery.network().lastchangeauthor(), "wexo-kit-embedded \"1.3.0\" linux lib");
  ASSERT_EQ(r.nodes.size(), 5u);
  EXPECT_EQ(r.nodes[2].netbiosinfo().name(), "PRN1");

  ASSERT_EQ(o.pages.size(), 1u);
  const std::string& p = o.pages[0];
  // rfind with position 0 can match only at the start, so this checks how the page begins.
  EXPECT_EQ(p.rfind("{\n    \"result_state\": \"enriched\",\n", 0), 0u) << p;
  // The service reports one node down, so 5 - 1 = 4 are up; the local data alone would give 5.
  EXPECT_TRUE(has(p, "\"nodes_count\": \"5\",\n    \"nodes_up_count\": \"4\",\n"));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(has(p, "\"best_type\": \"Gadget " + std::to_string(i) + "\"")) << i;
  EXPECT_TRUE(has(p, "\"address\": \"192.168.1.0\\/24\""));  // the local network and isp
  EXPECT_TRUE(has(p, "\"isp\": {\n        \"country_city\": \"Milan\""));
}

TEST_F(EnrichTest, SuccessWithoutNodes) {
  answer = [](const Received& r) {
    pb::NetDiscovery d = r.discovery;
    // identify() always announces the received nodes, so the empty network is built here by hand.
    d.mutable_network()->set_nodecount(0);
    return http(200, status(200) + delimited(d));
  };
  Outcome o = enrich();
  EXPECT_EQ(o.console, "");
  ASSERT_EQ(o.pages.size(), 1u);
  EXPECT_EQ(o.pages[0].rfind("{\n    \"result_state\": \"enriched\",\n", 0), 0u);
  EXPECT_TRUE(has(o.pages[0], "\"nodes_count\": \"0\""));
  // With no nodes the page shows an empty string in place of a list, and the document closes right
  // after it.
  EXPECT_TRUE(has(o.pages[0], "    \"nodes\": \"\"\n}\n"));
}

// Every refusal and broken reply: one exact console line, pages from the
// local data.
TEST_F(EnrichTest, FailuresPrintOneLineAndKeepTheLocalNodes) {
  // Two layers can refuse: the HTTP code, and the status message inside a reply with HTTP 200. The
  // remaining rows break the body: "\x20\x08" promises 32 bytes and brings one, and the last row
  // promises 50 bytes of content but sends three.
  struct Case {
    const char* name;
    std::function<std::string(const Received&)> answer;
    const char* line;
  } cases[] = {
      {"HTTP 500", [](const Received&) { return http(500, "oops"); }, "HTTP error: 500"},
      {"HTTP 404", [](const Received&) { return http(404, ""); }, "HTTP error: 404"},
      {"status 401", [](const Received&) { return http(200, status(401)); }, "authentication failure"},
      {"status 402", [](const Received&) { return http(200, status(402)); }, "account expired"},
      {"status 503", [](const Received&) { return http(200, status(503)); }, "error code: 503"},
      {"empty body", [](const Received&) { return http(200, ""); }, "remote server error (read msg size)"},
      {"size prefix beyond the body", [](const Received&) { return http(200, std::string("\x20\x08", 2)); },
       "remote server error (msg size)"},
      {"fewer nodes than announced", [](const Received& r) { return http(200, identify(r, 4)); },
       "remote server error (read node size)"},
      {"bad node address",
       [](const Received& r) {
         pb::NetDiscovery d = r.discovery;
         d.mutable_network()->set_nodecount(1);
         pb::NetNode n = r.nodes.at(1);
         // One byte fits neither an IPv4 nor an IPv6 address. The count of 1 matches the single
         // node sent, so the address is the only thing wrong.
         n.mutable_ipaddresses(0)->set_inetaddress("\x01");
         return http(200, status(200) + delimited(d) + delimited(n));
       },
       "remote server error (bad node address)"},
      {"reply cut off", [](const Received&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nabc"); },
       "communication error with remote server"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    Outcome o = enrich();
    // Compares the whole output, so a second line or extra detail would fail as well.
    EXPECT_EQ(o.console, std::string("Network enrichment failed: ") + c.line + "\n") << c.name;
    ASSERT_EQ(o.pages.size(), 1u) << c.name;
    EXPECT_EQ(o.pages[0].rfind("{\n    \"result_state\": \"discovery\",\n", 0), 0u) << c.name;
    // All five are up here, because the service's count of one node down must not reach the page.
    EXPECT_TRUE(has(o.pages[0], "\"nodes_count\": \"5\",\n    \"nodes_up_count\": \"5\",\n")) << c.name;
    // Matters most for the short reply: its four complete nodes carry this text and still have to
    // be dropped, so a partial result is never mixed in.
    EXPECT_FALSE(has(o.pages[0], "Gadget")) << c.name;
  }
  // Exactly one request for each row, so a failure does not lead to another attempt.
  EXPECT_EQ(received.size(), std::size(cases));
}

// A service that cannot be reached, whatever the reason, is a
// communication error.
TEST_F(EnrichTest, UnreachableServiceIsACommunicationError) {
  const std::string hosts[] = {
      "localhost:1",               // refused
      "",                          // no service configured
      "no-such-host.invalid:443",  // not resolvable
  };
  for (const auto& host : hosts) {
    // Replaces the working address from SetUp for this round.
    pointAt("production", host);
    Outcome o = enrich();
    EXPECT_EQ(o.console, "Network enrichment failed: communication error with remote server\n") << host;
    ASSERT_EQ(o.pages.size(), 1u);
    EXPECT_EQ(o.pages[0].rfind("{\n    \"result_state\": \"discovery\",\n", 0), 0u);
  }
  // A peer whose certificate the kit does not trust.
  pointAt("production", "localhost:" + std::to_string(server->port()));
  // The server is running and reachable again, so the missing CA file is the only reason left for
  // the failure.
  props().removeProperty(tarnwick::net::http::HttpsAsyncClient::CA_FILE_PROPERTY);
  EXPECT_EQ(enrich().console, "Network enrichment failed: communication error with remote server\n");
  // The rejected certificate ends the connection before a request is sent, so the handler never
  // runs in this test.
  EXPECT_TRUE(received.empty());
}

// The configuration's endpoint choice decides where the request goes.
TEST_F(EnrichTest, TestEndpointWhenProductionIsOff) {
  // Swaps the two addresses from SetUp. Production now leads to a closed port, so a successful
  // round proves that the test endpoint was used.
  pointAt("production", "localhost:1");
  pointAt("test", "localhost:" + std::to_string(server->port()));
  tarnwick::box::initEndpointAndOp(false);
  EXPECT_FALSE(tarnwick::box::isProductionEndpoint());
  Outcome o = enrich();
  EXPECT_EQ(o.console, "");
  EXPECT_EQ(received.size(), 1u);
  ASSERT_EQ(o.pages.size(), 1u);
  EXPECT_EQ(o.pages[0].rfind("{\n    \"result_state\": \"enriched\",\n", 0), 0u);
}
