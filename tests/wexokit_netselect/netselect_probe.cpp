// Prints what the default network selection finds on this machine:
//   interface=NAME|none  gateway=ADDRESS|none  dns=ADDRESS|none  local=MAC,...
#include <cstdio>
#include <string>

#include "tarnwick/wexo/kit/DefaultNetworkSelection.h"

using tarnwick::wexo::kit::DefaultNetworkSelection;

int main() {
  DefaultNetworkSelection::HardwareAddressSet local;
  // The selection fills this set while it looks at the interfaces, so the set is declared first
  // and read after selectDefaultNetwork.
  DefaultNetworkSelection selection(local);
  auto iface = selection.selectDefaultNetwork();
  // Gateway and DNS server are static lookups that take nothing from the chosen interface, so they
  // can print an address beside interface=none.
  auto gateway = DefaultNetworkSelection::findDefaultGateway();
  auto dns = DefaultNetworkSelection::lookupDnsServer();
  std::string macs;
  for (const auto& hw : local) macs += (macs.empty() ? "" : ",") + hw->toString();
  std::printf("interface=%s\ngateway=%s\ndns=%s\nlocal=%s\n", iface ? iface->getName().c_str() : "none",
              gateway ? gateway->toString().c_str() : "none", dns ? dns->toString().c_str() : "none", macs.c_str());
  return 0;
}
