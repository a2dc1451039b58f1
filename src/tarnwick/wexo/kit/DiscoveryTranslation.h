// A round's network model as protocol-buffer messages: one NetDiscovery for
// the network and one NetNode per device, and the length-delimited encoding of
// them that forms the identification request's body.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/box/BoxBundle.h"
#include "tarnwick/net/HardwareAddress.h"
#include "tarnwick/net/InetAddress.h"
#include "tarnwick/rawdata/WriteBuffer.h"
#include "tarnwick/system/Logger.h"
#include "tarnwick/wexo/kit/KitNetwork.h"

namespace tarnwick::net {
class NetworkInterfaceDetails;
}

namespace tarnwick::wexo::kit {

namespace pb = ::com::tarnwick::android::wexo::protobuf;

// The text that marks a NetDiscovery as ours.
inline constexpr const char* NETWORK_MAGIC = "tarnwick wexo network";

// Milliseconds of a time stamp as the messages carry them.
int64_t toMessageTime(const base::TimeStamp& t);

// The bytes of the address; the empty byte string for a null pointer.
void toNetHardwareAddress(const net::HardwareAddressPtr& address, pb::NetHardwareAddress& out);
net::HardwareAddressPtr fromNetHardwareAddress(const pb::NetHardwareAddress& address);
// family 1 with 4 bytes, or family 2 with 16 bytes.
void toNetInetAddress(const net::InetAddressPtr& address, pb::NetInetAddress& out);
// Family 1 gives an IPv4 address, any other family an IPv6 address; too few
// bytes for the family raise BufferOverflowException.
net::InetAddressPtr fromNetInetAddress(const pb::NetInetAddress& address);

// What the NIC part of the message says about an interface, read from the
// library's interface details (or made up by a caller for another source).
struct NicFacts {
  net::HardwareAddressPtr hardwareAddress;
  int type = 0;
  bool active = false;
  bool inactive = false;
  int addrMode = 0;
  bool isStatic = false;
  bool isDhcp = false;
  uint64_t uplinkNominalRate = 0;
  uint64_t downlinkNominalRate = 0;
  uint64_t uplinkEffectiveRate = 0;
  uint64_t downlinkEffectiveRate = 0;
  bool wifi = false;
  net::HardwareAddressPtr bssid;
  std::string ssid;
  int signalStrength = -1;

  static NicFacts from(const net::NetworkInterfaceDetails& details);
};

// The message's interface type for the library's interface type.
pb::NICInfo::NICType toNicType(int libraryType);
void fillNicInfo(const NicFacts& facts, pb::NICInfo& info);
// Nothing when details is empty.
void fillNicInfo(const std::shared_ptr<net::NetworkInterfaceDetails>& details, pb::NICInfo& info);

// The requested DHCP option codes as the messages carry them: "1,3,6".
template <class Codes>
std::string optionCodesText(const Codes& codes) {
  std::string text;
  for (auto code : codes) {
    if (!text.empty()) text += ',';
    text += std::to_string(static_cast<unsigned>(code));
  }
  return text;
}

void toNetNode(pb::NetNode& node, const std::shared_ptr<KitNetwork>& network, const DevicePtr& device);

// The network's id: network text, "-", the gateway's hardware address text (or
// else the interface's). Empty when neither hardware address is known.
std::string networkIdOf(const KitNetwork& network);

// What the translation takes from its output processor.
struct TranslationContext {
  std::string timeZone;
  std::string userAgent;
  std::shared_ptr<system::Logger> logger;  // may be null
};

// Fills the bundle from the round; with encode also appends every message,
// varint-length-prefixed, to out. Failures are exceptions; returns true.
bool translateDiscovery(const TranslationContext& context, const std::shared_ptr<KitNetwork>& network,
                        bool encode, const std::shared_ptr<box::BoxBundle>& bundle, rawdata::OutputBuffer& out);

// Appends one message with its varint size, serialised in place.
void writeDelimited(const google::protobuf::MessageLite& message, rawdata::OutputBuffer& out);

}  // namespace tarnwick::wexo::kit
