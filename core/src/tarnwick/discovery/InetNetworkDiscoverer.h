// InetNetworkDiscoverer: the scanner of one local IPv4 network.
//
// It sweeps every address of the network in rounds and then keeps watching:
//  - data-link layer: ARP requests over an AF_PACKET socket on the interface
//    that carries the network; replies (and any ARP the peers send) give the
//    address and the hardware address of each node;
//  - network layer: ICMP echo requests (raw socket, else a ping socket); nodes
//    come without hardware address;
//  - transport layer: TCP connects to a few common ports; a connection or a
//    refusal both show a live host.
// create() picks the lowest layer that works here: the data-link layer needs an
// Ethernet interface on the network and the right to open packet sockets.
//
// Threads: start() runs one network thread (probes, answers, timers) and one
// delivery thread, the only one that calls the listener. No listener call ever
// happens inside start(), stop(), addKnownNode() or loadProfile(), so a caller
// may hold a lock that its listener takes while it calls them. stop() only
// signals; a listener call already under way when stop() is entered may still
// finish, no new one begins after stop() has returned. The destructor never
// waits for a thread that is inside a listener call (the delivery thread holds
// the scanner alive while it calls), and never blocks on the network.
//
// A round: roundStarted, progress 0, node reports, progress 10, 20 ... 100 (every
// multiple of ten, in order), roundCompleted; then watching until the next round
// is due ("round.interval"): new nodes, changed hardware addresses and nodes that
// stop answering are reported as they are seen. Networks larger than a /16 and
// IPv6 networks are refused with a roundFailed carrying the reason.
//
// The scanner works in the network namespace of the thread that creates and
// starts it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/discovery/InetNode.h"
#include "tarnwick/net/InetNetwork.h"
#include "tarnwick/system/Properties.h"

namespace tarnwick::discovery {

class InetNetworkDiscoverer : public std::enable_shared_from_this<InetNetworkDiscoverer> {
 public:
  enum Layer { DATA_LINK_LAYER = 0, NETWORK_LAYER = 1, TRANSPORT_LAYER = 2 };

  // The largest network swept: a /16.
  static constexpr uint32_t MAX_ADDRESSES = 65536;

  class Listener {
   public:
    virtual ~Listener() = default;
    // A node answered (first time in this round, or new while watching).
    virtual void discoveryInetNodeUp(InetNetworkDiscoverer& scanner, const InetNode& node,
                                     const base::TimeStamp& time) = 0;
    // A known address answered with another hardware address.
    virtual void discoveryInetNodeChanged(InetNetworkDiscoverer& scanner, const InetNode& node,
                                          const InetNode& previous, const base::TimeStamp& time) = 0;
    // A node stopped answering while the scanner watched.
    virtual void discoveryInetNodeDown(InetNetworkDiscoverer& scanner, const InetNode& node,
                                       const base::TimeStamp& time) = 0;
    // The round cannot run or broke off; error says why.
    virtual void discoveryRoundFailed(InetNetworkDiscoverer& scanner, const std::string& error) = 0;
    // The scanner's threads are running (once, before the first round).
    virtual void discoveryStarted(InetNetworkDiscoverer& /*scanner*/) {}
    virtual void discoveryRoundStarted(InetNetworkDiscoverer& scanner) = 0;
    // 0 to 100; every multiple of ten is reported once per round, in order.
    virtual void discoveryProgress(InetNetworkDiscoverer& scanner, unsigned percent) = 0;
    // nodesUp: the nodes that answered in this round.
    virtual void discoveryRoundCompleted(InetNetworkDiscoverer& scanner, unsigned nodesUp) = 0;
    // The round is over; the scanner now watches until the next one.
    virtual void discoveryWatching(InetNetworkDiscoverer& /*scanner*/) {}
  };

  // Rates, retries and time-outs of one layer. Property keys (after the prefix):
  // "rate", "retries", "timeout", "round.interval", "watch.rate", "watch.misses",
  // "ports", "connections".
  struct Profile {
    unsigned rate = 400;               // probes per second in a round
    unsigned retries = 2;              // further passes over silent addresses
    base::TimeStamp timeout = base::TimeStamp::fromMilliSeconds(500);  // answer wait per pass
    base::TimeStamp roundInterval = base::TimeStamp::fromMilliSeconds(300000);  // round start to round start
    unsigned watchRate = 10;           // probes per second while watching (0: passive only)
    unsigned watchMisses = 3;          // unanswered watch probes in a row before "down"
    std::vector<uint16_t> ports{80, 443, 22, 445, 139, 3389, 8080};  // transport layer
    unsigned connections = 256;        // transport layer: connects in flight at most

    static Profile defaults(int layer);
    // Reads the keys under `prefix` over the defaults of `layer`; values that
    // are absent, unreadable or out of range keep the default.
    static Profile fromProperties(const system::Properties& properties, const std::string& prefix,
                                  int layer);
  };

  // Null network: IllegalArgumentException. lowestLayer lets a caller skip the
  // lower layers (DATA_LINK_LAYER: the best available).
  static std::shared_ptr<InetNetworkDiscoverer> create(const net::InetNetworkPtr& network,
                                                        int lowestLayer = DATA_LINK_LAYER);
  ~InetNetworkDiscoverer();
  InetNetworkDiscoverer(const InetNetworkDiscoverer&) = delete;
  InetNetworkDiscoverer& operator=(const InetNetworkDiscoverer&) = delete;

  // "data-link layer", "network layer", "transport layer", "unknown".
  static const char* layerName(int layer);
  // "networkdiscovery.profile.data-link." and its network / transport friends.
  static const char* profilePrefix(int layer);
  // Whether a network can be swept; *why tells otherwise.
  static bool isScannable(const net::InetNetwork& network, std::string* why = nullptr);

  int getLayer() const { return m_layer; }
  const net::InetNetworkPtr& getNetwork() const { return m_network; }
  // The interface that carries the network; empty when none does.
  const std::string& getInterfaceName() const { return m_interfaceName; }
  // Why the layer is above the data-link layer; empty when it is not.
  const std::string& getLayerReason() const { return m_layerReason; }

  // Profile for the next start (a started scanner keeps its own).
  void loadProfile(const system::Properties& properties, const std::string& prefix);
  void setProfile(const Profile& profile);
  Profile getProfile() const;

  // A node known from elsewhere: probed first, and the base for "changed"
  // reports. Nodes outside the network are ignored. Also while running.
  void addKnownNode(const InetNode& node);

  // Starts the threads. Null listener: NullPointerException; a second start or
  // a start after stop: IllegalStateException. The listener must outlive the
  // scanner's threads (awaitTermination, or the scanner's destruction).
  void start(Listener* listener);
  // Asks the threads to end and returns at once.
  void stop();
  // Waits up to `timeout` (m_TIME_MAX: no limit) until stopped and both threads
  // have ended; true when so. A scanner that never started counts as ended once
  // stopped. From the scanner's own delivery thread it cannot succeed: false.
  // Do not call it while holding a lock the listener takes.
  bool awaitTermination(const base::TimeStamp& timeout);

  bool isStarted() const { return m_started.load(); }
  bool isStopRequested() const;

  struct Core;  // the state the threads share; internal

 private:
  InetNetworkDiscoverer(net::InetNetworkPtr network, int lowestLayer);

  net::InetNetworkPtr m_network;
  int m_layer = TRANSPORT_LAYER;
  std::string m_interfaceName;
  std::string m_layerReason;
  std::shared_ptr<Core> m_core;
  std::atomic<bool> m_started{false};
  std::thread m_networkThread;
  std::thread m_deliveryThread;
};

}  // namespace tarnwick::discovery
