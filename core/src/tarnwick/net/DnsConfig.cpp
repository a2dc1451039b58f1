/*
 * Turns resolver text into address and domain lists by splitting it into lines, then words, and
 * acting on the first word. The two getters go through readFile, which empties the lists before
 * handing the text to parse. Called directly, parse adds servers to whatever the list already
 * holds.
 */
#include "tarnwick/net/DnsConfig.h"

#include <fstream>
#include <sstream>

namespace tarnwick::net {

namespace {
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) {
    if (w[0] == '#' || w[0] == ';') break;  // the rest of the line is a comment
    out.push_back(w);
  }
  return out;
}
}  // namespace

void DnsConfig::parse(std::string_view text, std::vector<InetAddressPtr>& servers,
                      std::vector<std::string>* searchDomains) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    if (w[0] == "nameserver" && w.size() >= 2) {
      if (InetAddressPtr a = InetAddress::parse(w[1])) servers.push_back(a);
    } else if ((w[0] == "search" || w[0] == "domain") && searchDomains) {
      // Replaces the list instead of adding to it, so a bare "search" line empties what an earlier
      // line gave.
      searchDomains->assign(w.begin() + 1, w.end());
    }
  }
}

bool DnsConfig::readFile(const std::string& path, std::vector<InetAddressPtr>& servers,
                         std::vector<std::string>* searchDomains) {
  servers.clear();
  if (searchDomains) searchDomains->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  // An empty file sets the fail bit on ss, but str() still gives "", so the result is true with no
  // servers.
  ss << in.rdbuf();
  parse(ss.str(), servers, searchDomains);
  return true;
}

bool DnsConfig::getDnsServers(std::vector<InetAddressPtr>& servers) {
  return readFile(RESOLV_CONF, servers);
}

bool DnsConfig::getSearchDomains(std::vector<std::string>& domains) {
  std::vector<InetAddressPtr> servers;
  return readFile(RESOLV_CONF, servers, &domains);
}

}  // namespace tarnwick::net
