// The resolver configuration of this machine (/etc/resolv.conf).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/net/InetAddress.h"

namespace tarnwick::net {

class DnsConfig {
 public:
  static constexpr const char* RESOLV_CONF = "/etc/resolv.conf";

  // The name servers in the order the file lists them. False (and no servers)
  // when the file cannot be read; true with an empty list when it names none.
  static bool getDnsServers(std::vector<InetAddressPtr>& servers);
  static bool getSearchDomains(std::vector<std::string>& domains);

  // resolv.conf text: "nameserver ADDRESS" lines (IPv4 or IPv6, with an
  // optional %scope); "search" and "domain" give the search list (the last
  // such line wins). Lines starting with '#' or ';' are comments; malformed
  // addresses and unknown keywords are skipped.
  static void parse(std::string_view text, std::vector<InetAddressPtr>& servers,
                    std::vector<std::string>* searchDomains = nullptr);
  static bool readFile(const std::string& path, std::vector<InetAddressPtr>& servers,
                       std::vector<std::string>* searchDomains = nullptr);
};

}  // namespace tarnwick::net
