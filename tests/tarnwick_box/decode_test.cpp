/*
 * Feeds hand-built replies to RemoteWexoBox::decodeEnrichedNetwork and small callables to
 * RemoteWexoBox::callTransport, then compares the kind and text of what they raise. A good reply
 * is a chain of size-prefixed messages: a status, a NetDiscovery that announces a node count, then
 * that many nodes. The helpers build these pieces, and each failing row keeps the chain valid up
 * to one point and breaks it there, so the expected text tells which step has to notice. Decoding
 * results and exceptions both pass through decodeFailure, which turns an exception into two
 * strings for the tables.
 */
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "service_messages.h"
#include "tarnwick/box/RemoteWexoBox.h"
#include "tarnwick/https/HttpsAsyncClient.h"

using tarnwick::box::RemoteWexoBox;
using tarnwick::net::http::HttpResponse;
namespace pb = tarnwick::box::pb;
using boxtest::delimited;
using boxtest::status;

namespace {

// The count is only announced here; the caller appends the nodes, so a row can make the two
// disagree.
std::string discovery(int nodes) {
  pb::NetDiscovery d;
  d.mutable_header()->set_magic("tarnwick wexo network");
  d.mutable_network()->set_nodecount(nodes);
  d.mutable_network()->set_name("identified");
  return delimited(d);
}

// The last byte numbers the node in both addresses: node(1) has hardware address 02:00:00:00:00:01
// and IPv4 address 192.168.1.1. A non-empty second argument replaces the IP bytes but leaves the
// family at IPV4, which is how a row gets an address of the wrong length.
pb::NetNode node(int last, const std::string& bytes = "") {
  pb::NetNode n;
  // The explicit length is required because the literal holds zero bytes, at which a plain
  // conversion would stop.
  n.mutable_hwaddress()->set_address(std::string("\x02\x00\x00\x00\x00", 5) + char(last));
  auto* a = n.add_ipaddresses();
  a->set_family(pb::NetInetAddress::IPV4);
  a->set_inetaddress(bytes.empty() ? std::string("\xC0\xA8\x01", 3) + char(last) : bytes);
  n.set_state(pb::NetNode::STATE_UP);
  return n;
}

// The type and message of what decoding body raised; "" / "" when nothing.
std::pair<std::string, std::string> decodeFailure(const std::string& body,
                                                  std::shared_ptr<tarnwick::box::BoxBundle>* result = nullptr) {
  try {
    // The HTTP status is 200 for every body, so the failures come from the body alone.
    auto b = RemoteWexoBox::decodeEnrichedNetwork(std::make_shared<HttpResponse>(200, "OK",
                                                                                 std::vector<std::pair<std::string, std::string>>{}, body));
    // Reached only when decoding succeeds; after an exception the caller's pointer keeps its old
    // value.
    if (result) *result = b;
  } catch (const tarnwick::base::Exception& e) {
    return {e.getType(), e.what(false)};
  }
  return {"", ""};
}

}  // namespace

// The rows follow the decoding order. Both bytes of "\xFF\xFF" have the continuation bit set, so
// the size never ends. "\x05\x08" promises five bytes and brings one. A zero size is valid and
// gives an empty message, whose status reads as 0. With three nodes announced and two sent, the
// third size prefix is what is missing.
TEST(DecodeEnrichedNetwork, FailuresCarryTheirKindAndText) {
  const std::string ok = status(200);
  // Serialized without a size prefix, so the row that uses it can put its own in front: 0x7F
  // promises 127 bytes, more than this node has.
  std::string badNode = node(1).SerializeAsString();
  struct Case {
    const char* name;
    std::string body;
    const char* type;
    const char* message;
  } cases[] = {
      {"empty body", "", "BoxException", "remote server error (read msg size)"},
      {"broken size varint", "\xFF\xFF", "BoxException", "remote server error (read msg size)"},
      {"size beyond the body", std::string("\x05\x08", 2), "BoxException", "remote server error (msg size)"},
      {"unparsable response", std::string("\x02\xFF\xFF", 3), "BoxException",
       "remote server error (parse API Response msg)"},
      {"401", status(401), "AuthenticationException", "auth error"},
      {"402", status(402), "AccountExpiredException", "account expired"},
      {"503", status(503), "BoxException", "error code: 503"},
      {"no status", std::string("\x00", 1), "BoxException", "error code: 0"},
      {"negative status", status(-7), "BoxException", "error code: -7"},
      {"no network", ok, "BoxException", "remote server error (read msg size)"},
      {"network size beyond the body", ok + std::string("\x40\x0A", 2), "BoxException",
       "remote server error (msg size)"},
      {"unparsable network", ok + std::string("\x01\xFF", 2), "BoxException",
       "remote server error (parse NetDiscovery msg)"},
      {"3 announced, 2 sent", ok + discovery(3) + delimited(node(1)) + delimited(node(2)), "BoxException",
       "remote server error (read node size)"},
      {"node size beyond the body", ok + discovery(1) + "\x7F" + badNode, "BoxException",
       "remote server error (node size)"},
      {"unparsable node", ok + discovery(1) + std::string("\x02\xFF\xFF", 3), "BoxException",
       "remote server error (parse node)"},
      {"short IPv4 address", ok + discovery(1) + delimited(node(1, std::string("\x0A\x00\x00", 3))), "BoxException",
       "remote server error (bad node address)"},
      {"IPv4 bytes as IPv6", ok + discovery(1) + [] {
         auto n = node(1);
         // Only the family changes. The address keeps its four bytes, while IPv6 needs sixteen.
         n.mutable_ipaddresses(0)->set_family(pb::NetInetAddress::IPV6);
         return delimited(n);
       }(),
       "BoxException", "remote server error (bad node address)"},
      {"hardware address too long", ok + discovery(1) + [] {
         auto n = node(1);
         n.mutable_hwaddress()->set_address(std::string(33, 'x'));
         return delimited(n);
       }(),
       "BoxException", "remote server error (bad node address)"},
      {"NetBIOS address too long", ok + discovery(1) + [] {
         auto n = node(1);
         // The hardware and IP addresses stay valid, which leaves the NetBIOS address as the only
         // cause of the failure.
         n.mutable_netbiosinfo()->mutable_mac()->set_address(std::string(40, 'x'));
         return delimited(n);
       }(),
       "BoxException", "remote server error (bad node address)"},
  };
  for (const auto& c : cases) {
    auto [type, message] = decodeFailure(c.body);
    EXPECT_EQ(type, c.type) << c.name;
    // Many rows share BoxException, so the text is what tells one failed step from another.
    EXPECT_EQ(message, c.message) << c.name;
  }
}

// The announced count decides how much is read. A negative count reads no node even though one
// follows, and the three 0xFF bytes after the last announced node, which would be a broken size,
// are not looked at.
TEST(DecodeEnrichedNetwork, SuccessfulReplies) {
  struct Case {
    const char* name;
    std::string body;
    size_t nodes;
  } cases[] = {
      {"two nodes", status(200) + discovery(2) + delimited(node(1)) + delimited(node(2)), 2},
      {"no nodes", status(200) + discovery(0), 0},
      {"negative count", status(200) + discovery(-3) + delimited(node(1)), 0},
      {"bytes after the last node", status(200) + discovery(1) + delimited(node(1)) + "\xFF\xFF\xFF", 1},
      {"IPv6 node", status(200) + discovery(1) + [] {
         auto n = node(1);
         n.mutable_ipaddresses(0)->set_family(pb::NetInetAddress::IPV6);
         // Sixteen bytes to match the changed family; this is the valid counterpart of the "IPv4
         // bytes as IPv6" failure.
         n.mutable_ipaddresses(0)->set_inetaddress(std::string(16, '\x20'));
         return delimited(n);
       }(),
       1},
  };
  for (const auto& c : cases) {
    std::shared_ptr<tarnwick::box::BoxBundle> b;
    EXPECT_EQ(decodeFailure(c.body, &b).second, "") << c.name;
    // Stops the test before the lines below dereference an empty pointer.
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->m_networkId, "") << c.name;
    ASSERT_TRUE(b->m_discovery);
    EXPECT_EQ(b->m_discovery->network().name(), "identified") << c.name;
    ASSERT_EQ(b->m_nodes.size(), c.nodes) << c.name;
    // Nodes have to keep the order of the reply: the first ends in byte 1, the second in byte 2.
    for (size_t i = 0; i < c.nodes; ++i)
      EXPECT_EQ(b->m_nodes[i]->hwaddress().address().back(), char(i + 1)) << c.name;
  }
}

// Every transport failure ends as a ConnectivityException with the failure's
// text; a reset request and memory exhaustion are left to the caller.
TEST(RemoteWexoBox, TransportFailuresBecomeConnectivityFailures) {
  struct Case {
    const char* name;
    // The throwing lambdas spell out their return type. A body that only throws would be deduced
    // as void, which does not convert to this function type.
    std::function<std::shared_ptr<HttpResponse>()> transport;
    const char* type;
    // The text has to come through unchanged: "%s%n broken" shows that it is not used as a format
    // string. An empty reply pointer has no text of its own and becomes "no reply".
    const char* message;
  } cases[] = {
      {"library", [] () -> std::shared_ptr<HttpResponse> { throw tarnwick::net::http::HttpException("cannot connect to x:1"); },
       "ConnectivityException", "cannot connect to x:1"},
      {"timeout", [] () -> std::shared_ptr<HttpResponse> { throw tarnwick::base::TimeoutException("HTTPS request timed out"); },
       "ConnectivityException", "HTTPS request timed out"},
      {"system error",
       [] () -> std::shared_ptr<HttpResponse> {
         // std::system_error joins the given text and the platform's message for the code, hence
         // "read: Connection reset by peer".
         throw std::system_error(std::make_error_code(std::errc::connection_reset), "read");
       },
       "ConnectivityException", "read: Connection reset by peer"},
      {"runtime error", [] () -> std::shared_ptr<HttpResponse> { throw std::runtime_error("%s%n broken"); },
       "ConnectivityException", "%s%n broken"},
      {"no reply", [] { return std::shared_ptr<HttpResponse>(); }, "ConnectivityException", "no reply"},
      {"reset", [] () -> std::shared_ptr<HttpResponse> { throw tarnwick::box::ResetContentException("drop it"); },
       "ResetContentException", "drop it"},
  };
  for (const auto& c : cases) {
    // Both stay empty if nothing is thrown, which matches no row and so fails the case.
    std::string type, message;
    try {
      RemoteWexoBox::callTransport(c.transport);
    } catch (const tarnwick::base::Exception& e) {
      type = e.getType();
      message = e.what(false);
    }
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
  // Kept out of the table because std::bad_alloc is not a tarnwick exception and the catch clause
  // above would not hold it.
  EXPECT_THROW(RemoteWexoBox::callTransport([]() -> std::shared_ptr<HttpResponse> { throw std::bad_alloc(); }),
               std::bad_alloc);
  auto ok = std::make_shared<HttpResponse>(204, "No Content", std::vector<std::pair<std::string, std::string>>{}, "");
  // Compares pointers: the same response object has to come back, and a 204 without a body is no
  // failure at this level.
  EXPECT_EQ(RemoteWexoBox::callTransport([&] { return ok; }), ok);
}
