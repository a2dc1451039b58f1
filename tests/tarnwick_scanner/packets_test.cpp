// The probe codecs: what is built parses back, and damaged input is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tarnwick/discovery/InetNode.h"
#include "tarnwick/discovery/ProbePackets.h"

namespace probe = tarnwick::discovery::probe;

namespace {

// The 0x02 in the first byte marks a locally administered unicast address, which no vendor
// assigns.
const uint8_t kMac[6] = {0x02, 0x77, 0, 0, 0, 0x01};

TEST(ArpFrames, RequestParsesBackAndDamagedFramesAreRefused) {
  uint8_t frame[probe::ARP_FRAME_SIZE];
  probe::buildArpRequest(frame, kMac, 0x0A4D0001, 0x0A4D000B);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(frame[i], 0xFF);
  probe::ArpSighting a;
  ASSERT_TRUE(probe::parseArpFrame(frame, sizeof frame, a));
  EXPECT_EQ(a.operation, probe::ARP_REQUEST);
  EXPECT_EQ(a.senderIp, 0x0A4D0001u);
  EXPECT_EQ(a.targetIp, 0x0A4D000Bu);
  EXPECT_EQ(std::memcmp(a.senderMac, kMac, 6), 0);

  // A padded frame (Ethernet minimum of 60 bytes) is fine.
  std::vector<uint8_t> padded(frame, frame + sizeof frame);
  padded.resize(60, 0);
  EXPECT_TRUE(probe::parseArpFrame(padded.data(), padded.size(), a));

  struct Damage { const char* what; std::size_t offset; uint8_t value; };
  // Each pass changes one byte in a fresh copy, so a refusal can be pinned to a single field
  // check. Offset 13, for example, turns ethertype 0x0806 into 0x0800 (IPv4), and operation 3 is
  // neither request (1) nor reply (2).
  for (const Damage& d : {Damage{"ethertype", 13, 0x00}, Damage{"hardware type", 15, 6},
                          Damage{"protocol", 16, 0x86}, Damage{"hardware length", 18, 8},
                          Damage{"protocol length", 19, 16}, Damage{"operation", 21, 3}}) {
    uint8_t bad[probe::ARP_FRAME_SIZE];
    std::memcpy(bad, frame, sizeof bad);
    bad[d.offset] = d.value;
    EXPECT_FALSE(probe::parseArpFrame(bad, sizeof bad, a)) << d.what;
  }
  // The length has to be checked before any byte is read: one byte short is refused, and so is a
  // null pointer with length 0.
  EXPECT_FALSE(probe::parseArpFrame(frame, sizeof frame - 1, a));
  EXPECT_FALSE(probe::parseArpFrame(nullptr, 0, a));
}

TEST(EchoMessages, RepliesMustCarryTheTokenAndTheSequence) {
  uint8_t echo[probe::ECHO_SIZE];
  probe::buildEchoRequest(echo, 0x1234, 7, 0xFEEDFACECAFEBEEFull);
  EXPECT_EQ(probe::internetChecksum(echo, sizeof echo), 0);  // a valid checksum sums to zero

  uint8_t reply[probe::ECHO_SIZE];
  std::memcpy(reply, echo, sizeof reply);
  // Only the type byte changes, so the checksum still belongs to the request. A checksum test
  // inside parseEchoReply would make the accepting cases below fail.
  reply[0] = probe::ICMP_ECHO_REPLY;
  EXPECT_TRUE(probe::parseEchoReply(reply, sizeof reply, false, 0x1234, 0xFEEDFACECAFEBEEFull));
  // An expected identifier of -1 switches off the identifier check; the token alone then ties the
  // reply to its sender.
  EXPECT_TRUE(probe::parseEchoReply(reply, sizeof reply, false, -1, 0xFEEDFACECAFEBEEFull));
  EXPECT_FALSE(probe::parseEchoReply(reply, sizeof reply, false, 0x4321, 0xFEEDFACECAFEBEEFull));
  EXPECT_FALSE(probe::parseEchoReply(reply, sizeof reply, false, -1, 0x1ull));  // another program's ping
  EXPECT_FALSE(probe::parseEchoReply(echo, sizeof echo, false, -1, 0xFEEDFACECAFEBEEFull));  // a request
  EXPECT_FALSE(probe::parseEchoReply(reply, sizeof reply - 1, false, -1, 0xFEEDFACECAFEBEEFull));
  uint8_t otherSeq[probe::ECHO_SIZE];
  std::memcpy(otherSeq, reply, sizeof otherSeq);
  // Byte 7 is the low byte of the sequence, so 7 becomes 8. The parser is given no expected
  // sequence, so the header has to agree with what the message itself carries.
  otherSeq[7] = 8;
  EXPECT_FALSE(probe::parseEchoReply(otherSeq, sizeof otherSeq, false, -1, 0xFEEDFACECAFEBEEFull));

  // Behind an IPv4 header (raw sockets), with and without options.
  for (std::size_t ihl : {20u, 24u}) {
    std::vector<uint8_t> packet(ihl, 0);
    // The low nibble counts 32-bit words: 20 bytes give 0x45 and 24 give 0x46. The rest of the
    // header stays zero, so the echo must be found from this byte alone.
    packet[0] = uint8_t(0x40 | (ihl / 4));
    packet.insert(packet.end(), reply, reply + sizeof reply);
    EXPECT_TRUE(probe::parseEchoReply(packet.data(), packet.size(), true, 0x1234, 0xFEEDFACECAFEBEEFull)) << ihl;
    // This gives 0x55. In the 20-byte pass the length nibble is still right, so only the version
    // can cause the refusal.
    packet[0] = 0x45 + 0x10;  // IPv5: refused
    EXPECT_FALSE(probe::parseEchoReply(packet.data(), packet.size(), true, 0x1234, 0xFEEDFACECAFEBEEFull));
  }
  // 0x4F claims a header of 15 words, 60 bytes, in a buffer of four; the claimed length must be
  // held against the real one.
  const uint8_t shortHeader[] = {0x4F, 0, 0, 0};
  EXPECT_FALSE(probe::parseEchoReply(shortHeader, sizeof shortHeader, true, -1, 0));
}

TEST(InetNodes, TextAndEquality) {
  using tarnwick::discovery::InetNode;
  using tarnwick::net::HardwareAddress;
  using tarnwick::net::InetAddress;
  const InetNode both(InetAddress::parse("10.0.0.7"), HardwareAddress::parse("02:00:00:00:00:07"));
  EXPECT_EQ(both.toString(), "10.0.0.7 (02:00:00:00:00:07)");
  EXPECT_EQ(InetNode(InetAddress::parse("10.0.0.7"), {}).toString(), "10.0.0.7");
  EXPECT_EQ(InetNode({}, HardwareAddress::parse("02:00:00:00:00:07")).toString(), "(02:00:00:00:00:07)");
  EXPECT_EQ(InetNode().toString(), "(none)");
  // An empty hardware address counts as none.
  EXPECT_FALSE(InetNode(InetAddress::parse("10.0.0.7"), new HardwareAddress()).hasHardwareAddress());
  // The two nodes hold separately parsed objects, so equality has to compare the addresses'
  // contents and not their pointers.
  EXPECT_EQ(both, InetNode(InetAddress::parse("10.0.0.7"), HardwareAddress::parse("02:00:00:00:00:07")));
  EXPECT_FALSE(both == InetNode(InetAddress::parse("10.0.0.7"), {}));
  EXPECT_FALSE(both == InetNode(InetAddress::parse("10.0.0.8"), HardwareAddress::parse("02:00:00:00:00:07")));
}

}  // namespace
