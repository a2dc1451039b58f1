/*
 * Builds a property tree from the listed interfaces and the DNS servers, then prints it as
 * indented JSON. Optional values become members only when they are present. The tree stores
 * nothing but text, so the writer puts each value in quotes.
 */
#include "tarnwick/wexo/kit/InterfaceDocument.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace tarnwick::wexo::kit {

std::string writeInterfaceDocument(const std::vector<ListedInterface>& interfaces,
                                   const std::vector<std::string>& dnsServers) {
  using boost::property_tree::ptree;
  ptree infos;
  for (const auto& i : interfaces) {
    ptree item;
    item.put("name", i.name);
    if (!i.description.empty()) item.put("description", i.description);
    item.put("type", i.type);
    if (i.address) {
      item.put("address", *i.address);
      if (i.netmask) item.put("netmask", *i.netmask);
    }
    if (i.gatewayAddress) {
      item.put("gatewayAddress", *i.gatewayAddress);
      // Read back as the string "true" or "false", not as a JSON boolean.
      item.put("defaultGateway", i.defaultGateway ? "true" : "false");
    }
    // Children with an empty key are what the writer turns into array elements.
    infos.push_back(ptree::value_type("", item));
  }
  ptree dns;
  for (const auto& server : dnsServers) dns.push_back(ptree::value_type("", ptree(server)));

  ptree document;
  // push_back, not put: names are never split at dots here.
  document.push_back(ptree::value_type("networkinfos", infos));
  document.push_back(ptree::value_type("dns", dns));
  std::ostringstream out;
  boost::property_tree::write_json(out, document, true);
  return out.str();
}

}  // namespace tarnwick::wexo::kit
