// One network as the identification service sees it: the network message and
// one node message per device. Built from a local round (with its network id)
// or from the service's reply (without one).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/messages/wexo.pb.h"

namespace tarnwick::box {

namespace pb = ::com::tarnwick::android::wexo::protobuf;

struct BoxBundle {
  std::string m_networkId;
  std::shared_ptr<pb::NetDiscovery> m_discovery;
  std::vector<std::shared_ptr<pb::NetNode>> m_nodes;
};

using BoxBundlePtr = std::shared_ptr<BoxBundle>;

}  // namespace tarnwick::box
