/*
 * Captures the frames of one Ethernet interface for a callback, and picks the interface that has
 * an address in a given network. open() sets up the handle in a local variable and publishes it
 * under the mutex as its last step, so stop() finds either no handle or a complete one. run()
 * needs a successful open() before it and returns at once without one.
 */
#include "tarnwick/discovery/PacketCapture.h"

// Before pcap.h: its DLT_ macros would clash with the interface's own
// data-link type names.
#include "tarnwick/net/NetworkInterface.h"

#include <pcap/pcap.h>

namespace tarnwick::discovery {

PacketCapture::~PacketCapture() {
  if (m_pcap) pcap_close(m_pcap);
}

bool PacketCapture::open(const std::string& interfaceName, const std::string& filter, int snapLength,
                         std::string* error) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_create(interfaceName.c_str(), err);
  if (!p) {
    if (error) *error = err;
    return false;
  }
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    pcap_close(p);
    return false;
  };
  // libpcap takes these settings only on a handle that is not yet activated.
  pcap_set_snaplen(p, snapLength);
  pcap_set_promisc(p, 0);
  pcap_set_timeout(p, 100);
  pcap_set_immediate_mode(p, 1);
  if (pcap_activate(p) < 0) return fail(pcap_geterr(p));
  if (pcap_datalink(p) != DLT_EN10MB) return fail("not an Ethernet interface: " + interfaceName);
  bpf_program prog;
  if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) return fail(pcap_geterr(p));
  const int rc = pcap_setfilter(p, &prog);
  pcap_freecode(&prog);
  if (rc != 0) return fail(pcap_geterr(p));
  // stop() sets the flag before it takes this mutex: either the check below sees the flag, or
  // stop() finds the published handle and breaks its loop.
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_stop) return fail("stopped");
  m_pcap = p;
  return true;
}

namespace {
struct Sink {
  const std::function<void(const uint8_t*, size_t)>* onFrame;
};
void deliver(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  (*reinterpret_cast<Sink*>(user)->onFrame)(bytes, h->caplen);
}
}  // namespace

void PacketCapture::run(const std::function<void(const uint8_t*, size_t)>& onFrame) {
  if (!m_pcap) return;
  Sink sink{&onFrame};
  while (!m_stop) {
    const int rc = pcap_dispatch(m_pcap, 64, deliver, reinterpret_cast<u_char*>(&sink));
    // This code is negative too, so it is tested before the general error; the loop condition then
    // decides whether to go on.
    if (rc == PCAP_ERROR_BREAK) continue;
    if (rc < 0) break;  // the interface went away
  }
}

void PacketCapture::stop() {
  m_stop = true;
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_pcap) pcap_breakloop(m_pcap);
}

LocalInterface interfaceOfNetwork(const net::InetNetworkPtr& network) {
  LocalInterface found;
  if (!network) return found;
  bool exactFound = false;
  for (const auto& nif : net::NetworkInterface::getNetworkInterfaces()) {
    for (const auto& entry : nif->getInterfaceAddresses()) {
      if (!network->contains(entry.getAddress())) continue;
      const bool exact = entry.getNetwork() && entry.getNetwork()->equals(*network);
      if (!found.name.empty() && (exactFound || !exact)) continue;
      found = {nif->getName(), entry.getAddress()};
      exactFound = exact;
    }
  }
  return found;
}

}  // namespace tarnwick::discovery
