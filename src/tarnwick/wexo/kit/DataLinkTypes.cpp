// Names of the link-layer header types as the packet-capture library numbers
// them (0 to 96).
#include "tarnwick/wexo/kit/WexoKitConfigure.h"

namespace tarnwick::wexo::kit {
namespace {

// The position in the table is the type number, so an entry added or removed in the middle shifts
// each name behind it; the numbers on the right must be kept in step by hand. The two User rows
// hold eight entries each, which is how the count gets from 62 to 78 in two lines. A name does not
// identify its number: "ARCNET" stands at both 8 and 44.
constexpr const char* kNames[] = {
    "unknown",                      // 0
    "BSD loopback encapsulation",   // 1
    "Ethernet",                     // 2
    "Experimental Ethernet (3Mb)",  // 3
    "AX25",                         // 4
    "Proteon ProNET Token Ring",    // 5
    "CAHOS",                        // 6
    "IEEE 802",                     // 7
    "ARCNET",                       // 8
    "Serial Line IP",               // 9
    "Point-to-point Protocol",      // 10
    "FDDI",                         // 11
    "LLC-encapsulated ATM",         // 12
    "Raw IP",                       // 13
    "BSD/OS Serial Line IP",        // 14
    "BSD/OS Point-to-point Protocol",   // 15
    "Linux Classical-IP over ATM",  // 16
    "Redback SmartEdge",            // 17
    "PPP over serial",              // 18
    "PPP over Ethernet",            // 19
    "Symantec Enterprise Firewall",  // 20
    "Cisco HDLC",                   // 21
    "IEEE 802.11 wireless",         // 22
    "Frame Relay",                  // 23
    "OpenBSD Loopback",             // 24
    "Encapsulated packets for IPsec",  // 25
    "Linux cooked sockets",         // 26
    "Apple LocalTalk",              // 27
    "Acorn Econet",                 // 28
    "OpenBSD ipfilter",             // 29
    "OLD PFLOG",                    // 30
    "PFSYNC",                       // 31
    "PFLOG",                        // 32
    "Cisco-internal use",           // 33
    "802.11 Prism",                 // 34
    "Aironet 802.11",               // 35
    "Siemens HiPath HDLC",          // 36
    "IP-over-Fibre Channel",        // 37
    "Full Frontal ATM",             // 38
    "RapidIO",                      // 39
    "PCI Express",                  // 40
    "Xilinx Aurora",                // 41
    "802.11 plus radiotap header",  // 42
    "Tazmen Sniffer Protocol",      // 43
    "ARCNET",                       // 44
    "Juniper MLPPP",                // 45
    "Juniper MLFR",                 // 46
    " Juniper ES",                  // 47 (the leading blank is part of the name)
    "Juniper GGSN",                 // 48
    "Juniper MFR",                  // 49
    "Juniper ATM2",                 // 50
    "Juniper Services",             // 51
    "Juniper ATM1",                 // 52
    "Apple IP-over-IEEE 1394",      // 53
    "MTP2 with pseudo-header",      // 54
    "MTP2",                         // 55
    "MTP3",                         // 56
    "SCCP",                         // 57
    "DOCSIS MAC",                   // 58
    "Linux-IrDA",                   // 59
    "IBM SP switch",                // 60
    "IBM Next Federation switch",   // 61
    "User0", "User1", "User2", "User3", "User4", "User5", "User6", "User7",  // 62-69
    "User8", "User9", "User10", "User11", "User12", "User13", "User14", "User15",  // 70-77
    "AbsoluteValue IEEE 802.11",    // 78
    "Juniper Monitor",              // 79
    "BACnet MS/TP",                 // 80
    "PPP PPPD",                     // 81
    "Juniper PPPOE",                // 82
    "Juniper PPPOE ATM",            // 83
    "GPRS LLC",                     // 84
    "GPF-T (ITU-T G.7041/Y.1303)",  // 85
    "GPF-F (ITU-T G.7041/Y.1303)",  // 86
    "Gcom T1/E1",                   // 87
    "Gcom Serial",                  // 88
    "Juniper PIC PEER",             // 89
    "ERF Ethernet",                 // 90
    "Packet-over-SONET",            // 91
    "Linux LAPD",                   // 92
    "Juniper Ethernet",             // 93
    "Juniper PPP",                  // 94
    "Juniper Frame Relay",          // 95
    "Juniper CHDLC",                // 96
};
// The array has no written size, so its length follows from the entries, and this catches a lost
// one. A missing comma, for example, would join two neighbouring texts into one and leave 96. Only
// the count is checked: two entries swapped, or one dropped and another added elsewhere, would
// still pass.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 97);

}  // namespace

// The result is never null, so it can go straight into a text. A number outside the table gives
// "unknown dlt", which differs from the "unknown" that the table holds for type 0.
const char* dataLinkTypeName(int dataLinkType) {
  // Both ends need the test, as the parameter is signed and a negative value would read in front
  // of the array. The limit is derived from the table and moves with it: 96 still gives "Juniper
  // CHDLC", while 97 and -1 give "unknown dlt".
  if (dataLinkType < 0 || dataLinkType >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0])))
    return "unknown dlt";
  // Points to a string literal, so the caller must not free or change it.
  return kNames[dataLinkType];
}

}  // namespace tarnwick::wexo::kit
