/*
 * Pins the exact text that writeInterfaceDocument builds from a list of interfaces and a list of
 * DNS servers, down to indentation, key order, escapes and the final newline. The text is compared
 * whole, so any change to spacing or to when a member is left out fails here.
 */
#include <gtest/gtest.h>

#include "tarnwick/wexo/kit/InterfaceDocument.h"

namespace kit = tarnwick::wexo::kit;

TEST(InterfaceDocument, IndentedWriterFormByteForByte) {
  kit::ListedInterface full{"eth0", "Uplink \"A\" \\ 1", "Ethernet", "10.1.0.2", "10.1.0.0/24",
                            "10.1.0.1", true};
  // The true flag has no effect here: without a gateway, defaultGateway is left out as well, and
  // so is the empty description.
  kit::ListedInterface bare{"wlan0", "", "IEEE 802.11 wireless", std::nullopt, std::nullopt,
                            std::nullopt, true};
  // Members are dropped independently: a missing netmask does not suppress the gateway, and an
  // IPv4 gateway may stand beside an IPv6 address.
  kit::ListedInterface noMask{"tun0", "", "Raw IP", "fd00::7", std::nullopt, "10.2.0.1", false};
  EXPECT_EQ(kit::writeInterfaceDocument({full, bare, noMask}, {"10.1.0.53", "fe80::1"}),
            R"({
    "networkinfos": [
        {
            "name": "eth0",
            "description": "Uplink \"A\" \\ 1",
            "type": "Ethernet",
            "address": "10.1.0.2",
            "netmask": "10.1.0.0\/24",
            "gatewayAddress": "10.1.0.1",
            "defaultGateway": "true"
        },
        {
            "name": "wlan0",
            "type": "IEEE 802.11 wireless"
        },
        {
            "name": "tun0",
            "type": "Raw IP",
            "address": "fd00::7",
            "gatewayAddress": "10.2.0.1",
            "defaultGateway": "false"
        }
    ],
    "dns": [
        "10.1.0.53",
        "fe80::1"
    ]
}
)");
}

TEST(InterfaceDocument, EmptyArraysAreWrittenAsEmptyStrings) {
  EXPECT_EQ(kit::writeInterfaceDocument({}, {}), "{\n    \"networkinfos\": \"\",\n    \"dns\": \"\"\n}\n");
  EXPECT_EQ(kit::writeInterfaceDocument({}, {"10.0.0.53"}),
            "{\n    \"networkinfos\": \"\",\n    \"dns\": [\n        \"10.0.0.53\"\n    ]\n}\n");
}
