// The result document of the interface listing, written by the property
// tree's JSON writer in its indented form.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::wexo::kit {

struct ListedInterface {
  std::string name;
  std::string description;  // no member when empty
  std::string type;
  std::optional<std::string> address;
  std::optional<std::string> netmask;  // only with an address
  std::optional<std::string> gatewayAddress;
  bool defaultGateway = false;  // only with a gateway address
};

// {"networkinfos": [...], "dns": [...]}; an empty array is written as "" by
// the writer, and the text ends with a line break.
std::string writeInterfaceDocument(const std::vector<ListedInterface>& interfaces,
                                   const std::vector<std::string>& dnsServers);

}  // namespace tarnwick::wexo::kit
