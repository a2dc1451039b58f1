/*
 * Checks that two network namespaces joined by a veth pair reach each other, and that their traces
 * are gone once the objects are destroyed.
 */
#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <fstream>

#include "netns.h"

TEST(NetNs, TwoHostsOnAVethPairReachEachOtherAndVanishAfterwards) {
  KVR_REQUIRE_NETNS();
  std::string name;
  {
    kvrtest::NetNs a("a"), b("b");
    // Copied out because the last checks run after the inner block has destroyed both namespaces.
    name = a.name();
    kvrtest::vethPair(a, "veth0", "10.9.0.1/24", b, "veth0", "10.9.0.2/24");
    std::string out;
    EXPECT_EQ(a.exec("ping -c1 -W2 10.9.0.2", &out), 0) << out;
    // The child of run() sees only the namespace's interfaces.
    EXPECT_EQ(b.run([] { return if_nametoindex("veth0") != 0 ? 7 : 1; }), 7);
    a.writeEtcFile("resolv.conf", "nameserver 10.9.0.53\n");
    EXPECT_EQ(a.exec("grep -q 10.9.0.53 /etc/resolv.conf"), 0);
  }
  EXPECT_NE(kvrtest::sh("ip netns list | grep -q " + name), 0);
  EXPECT_FALSE(std::ifstream("/etc/netns/" + name + "/resolv.conf").good());
}
