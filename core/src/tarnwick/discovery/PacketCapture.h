// A live libpcap capture for the passive listeners: frames of one interface,
// through a BPF filter, handed to a callback on the thread that runs the loop.
// stop() may come from any thread; it breaks the loop at once (pcap_breakloop),
// and the read time-out bounds the wait should the break come just before the
// loop blocks.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "tarnwick/net/InetNetwork.h"

struct pcap;

namespace tarnwick::discovery {

class PacketCapture {
 public:
  PacketCapture() = default;
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // Opens an Ethernet interface with the filter; false with *error set, also
  // when stop() came first.
  bool open(const std::string& interfaceName, const std::string& filter, int snapLength, std::string* error);
  // Calls onFrame(bytes, captured length) until stop() or a capture error.
  void run(const std::function<void(const uint8_t*, size_t)>& onFrame);
  void stop();
  bool isStopped() const { return m_stop.load(); }

 private:
  std::mutex m_mutex;  // guards m_pcap against stop() while it is opened
  pcap* m_pcap = nullptr;
  std::atomic<bool> m_stop{false};
};

// The interface that carries the network (an address of it inside the network,
// one whose own network is exactly this one preferred) and that address; empty
// when no interface of this network namespace has one.
struct LocalInterface {
  std::string name;
  net::InetAddressPtr address;
};
LocalInterface interfaceOfNetwork(const net::InetNetworkPtr& network);

}  // namespace tarnwick::discovery
