// The listing as a host gets it, inside network namespaces made here: the host
// program runs under `ip netns exec`, so the kit sees that namespace's links,
// routes, /sys and /etc/resolv.conf.
#include <gtest/gtest.h>

#include <string>

#include "netns.h"

namespace {

const std::string kOpening = "{ \"type\":\"networkinterfaces\",\"statusCode\":0,\"status\":\"OK\",\"result\":";

// A link whose only addresses are in the loopback range (no IPv6 link-local
// either): a dummy link, or a bridge without ports on kernels without the
// dummy driver.
const char* kLoopbackOnlyLink =
    "{ ip link add loop0 type dummy 2>/dev/null || ip link add loop0 type bridge; } && "
    "sysctl -qw net.ipv6.conf.loop0.disable_ipv6=1 && "
    "ip addr add 127.0.0.2/8 dev loop0 && ip link set loop0 up";

std::string listIn(const kvrtest::NetNs& ns) {
  std::string out;
  const int rc = ns.exec(std::string(WEXOKIT_HOST) + " --lib " + WEXOKIT_LIBRARY + " interfaces", &out);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

TEST(ListingInNamespace, VethDummyRoutesAndResolver) {
  KVR_REQUIRE_NETNS();
  kvrtest::NetNs host("kitls");
  kvrtest::NetNs peer("kitlp");
  kvrtest::vethPair(host, "veth0", "10.77.0.2/24", peer, "veth1", "10.77.0.1/24");
  kvrtest::vethPair(host, "lab0", "10.88.5.7/16", peer, "lab1", "10.88.0.1/16");
  host.must("ip link set lab0 alias 'Lab \"side\" link'");
  host.must(kLoopbackOnlyLink);  // never offered for scanning
  host.must("ip route add default via 10.77.0.1 dev veth0");
  // lab0's only gateway route is a specific one.
  host.must("ip route add 10.200.0.0/16 via 10.88.0.1 dev lab0");
  host.writeEtcFile("resolv.conf", "search lab.test\nnameserver 10.77.0.53\nnameserver fd00::53\n");

  const std::string expected = kOpening + R"({
    "networkinfos": [
        {
            "name": "veth0",
            "type": "Ethernet",
            "address": "10.77.0.2",
            "netmask": "10.77.0.0\/24",
            "gatewayAddress": "10.77.0.1",
            "defaultGateway": "true"
        },
        {
            "name": "lab0",
            "description": "Lab \"side\" link",
            "type": "Ethernet",
            "address": "10.88.5.7",
            "netmask": "10.88.0.0\/16",
            "gatewayAddress": "10.88.0.1",
            "defaultGateway": "false"
        }
    ],
    "dns": [
        "10.77.0.53",
        "fd00::53"
    ]
}
}
)";
  EXPECT_EQ(listIn(host), expected);
}

TEST(ListingInNamespace, NothingUsableGivesEmptyMembers) {
  KVR_REQUIRE_NETNS();
  kvrtest::NetNs host("kitle");
  host.must(kLoopbackOnlyLink);
  host.writeEtcFile("resolv.conf", "# no servers\n");
  EXPECT_EQ(listIn(host), kOpening + "{\n    \"networkinfos\": \"\",\n    \"dns\": \"\"\n}\n}\n");
}

}  // namespace

namespace {

// veth0's gateway members for different routing tables. The library lists a
// table in lookup order (longer prefixes first), so a specific route through
// the same gateway comes before the default route.
TEST(ListingInNamespace, GatewayChoiceFollowsTheRoutingTable) {
  KVR_REQUIRE_NETNS();
  struct Case {
    const char* name;
    const char* routes;
    const char* gatewayMembers;  // the lines after "netmask", or "" for none
  } cases[] = {
      {"default route", "ip route add default via 10.77.0.1 dev veth0",
       ",\n            \"gatewayAddress\": \"10.77.0.1\",\n            \"defaultGateway\": \"true\""},
      {"specific route first",
       "ip route add default via 10.77.0.1 dev veth0 && ip route add 10.201.0.0/16 via 10.77.0.9 dev veth0",
       ",\n            \"gatewayAddress\": \"10.77.0.9\",\n            \"defaultGateway\": \"false\""},
      {"routes without interface or gateway only",
       "ip route add unreachable 10.203.0.0/16 && ip route add 10.204.0.0/16 dev veth0", ""},
      {"gateway outside the interface's network",
       "ip route add default via 192.0.2.1 dev veth0 onlink", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvrtest::NetNs host("kitlg");
    kvrtest::NetNs peer("kitlh");
    kvrtest::vethPair(host, "veth0", "10.77.0.2/24", peer, "veth1", "10.77.0.1/24");
    host.must(std::string("sysctl -qw net.ipv6.conf.veth0.disable_ipv6=1 && ") + c.routes);
    host.writeEtcFile("resolv.conf", "nameserver 10.77.0.53\n");
    const std::string expected = kOpening + R"({
    "networkinfos": [
        {
            "name": "veth0",
            "type": "Ethernet",
            "address": "10.77.0.2",
            "netmask": "10.77.0.0\/24")" + c.gatewayMembers + R"(
        }
    ],
    "dns": [
        "10.77.0.53"
    ]
}
}
)";
    EXPECT_EQ(listIn(host), expected);
  }
}

}  // namespace
