// Profiles read from properties: each key under the prefix, defaults per layer
// for what is absent, unreadable or out of range.
#include <gtest/gtest.h>

#include "tarnwick/discovery/InetNetworkDiscoverer.h"

using tarnwick::discovery::InetNetworkDiscoverer;
using Profile = InetNetworkDiscoverer::Profile;

namespace {

TEST(ScannerProfile, ReadsItsKeysUnderThePrefixAndKeepsDefaultsForBadValues) {
  tarnwick::system::Properties p;
  const std::string prefix = "networkdiscovery.profile.data-link.";
  // Blanks around a number are trimmed before it is read.
  p.setProperty(prefix + "rate", " 1500 ");
  p.setProperty(prefix + "retries", "4");
  p.setProperty(prefix + "timeout", "250");
  p.setProperty(prefix + "round.interval", "86400000");
  // Zero is a legal watch rate and must be kept, while a zero "rate" falls back to its default
  // below.
  p.setProperty(prefix + "watch.rate", "0");
  p.setProperty(prefix + "watch.misses", "9");
  // Blanks after a comma are accepted and a repeated port is kept once, so three entries become
  // {22, 80}.
  p.setProperty(prefix + "ports", "22, 80,22");
  p.setProperty(prefix + "connections", "64");
  // If the prefix were ignored, this 7 could replace the 1500 expected for the rate.
  p.setProperty("networkdiscovery.profile.network.rate", "7");  // another layer's key
  const Profile got = Profile::fromProperties(p, prefix, InetNetworkDiscoverer::DATA_LINK_LAYER);
  EXPECT_EQ(got.rate, 1500u);
  EXPECT_EQ(got.retries, 4u);
  EXPECT_EQ(got.timeout.toMilliSeconds(), 250);
  EXPECT_EQ(got.roundInterval.toMilliSeconds(), 86400000);
  EXPECT_EQ(got.watchRate, 0u);
  EXPECT_EQ(got.watchMisses, 9u);
  EXPECT_EQ(got.ports, (std::vector<uint16_t>{22, 80}));
  EXPECT_EQ(got.connections, 64u);

  struct Bad { const char* key; const char* value; };
  const Profile d = Profile::defaults(InetNetworkDiscoverer::DATA_LINK_LAYER);
  // One unusable port rejects the whole list: "80,99999" gives the default ports, not {80}, as
  // 99999 is above 65535. The last interval is 2^64 - 1, which would become -1 if it were forced
  // into a signed 64-bit number; it has to be refused as out of range.
  for (const Bad& b : {Bad{"rate", "0"}, Bad{"rate", "fast"}, Bad{"retries", "-1"}, Bad{"timeout", "0"},
                       Bad{"round.interval", "5"}, Bad{"watch.misses", "0"}, Bad{"ports", "80,99999"},
                       Bad{"ports", "http"}, Bad{"ports", ""}, Bad{"connections", "0"},
                       Bad{"round.interval", "18446744073709551615"}}) {
    // Fresh properties in each pass hold just one bad value, so no earlier entry can affect the
    // result.
    tarnwick::system::Properties q;
    q.setProperty(prefix + b.key, b.value);
    const Profile r = Profile::fromProperties(q, prefix, InetNetworkDiscoverer::DATA_LINK_LAYER);
    // The fields that were not set are compared too: a bad value must leave its neighbours at
    // their defaults.
    EXPECT_EQ(r.rate, d.rate) << b.key << "=" << b.value;
    EXPECT_EQ(r.retries, d.retries) << b.key;
    EXPECT_EQ(r.timeout, d.timeout) << b.key;
    EXPECT_EQ(r.roundInterval, d.roundInterval) << b.key << "=" << b.value;
    EXPECT_EQ(r.watchMisses, d.watchMisses) << b.key;
    EXPECT_EQ(r.ports, d.ports) << b.key << "=" << b.value;
    EXPECT_EQ(r.connections, d.connections) << b.key;
  }
}

}  // namespace
