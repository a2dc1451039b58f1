// The engine's services over the base library's real objects.
#include "tarnwick/wexo/kit/EngineServices.h"

#include "tarnwick/discovery/InetNetworkDiscoverer.h"
#include "tarnwick/discovery/Resolvers.h"
#include "tarnwick/net/NetworkInterface.h"
#include "tarnwick/net/NetworkInterfaceDetails.h"
#include "tarnwick/wexo/kit/WexoKitOutputProcessor.h"

namespace tarnwick::wexo::kit {

using base::TimeStamp;
using discovery::InetNetworkDiscoverer;
using discovery::InetNode;

namespace {

// Relays the library scanner's reports to the engine, naming this object as
// the scanner. It is the library scanner's listener, so it stays until the
// scanner's threads have ended: the destructor waits for them (never called
// with the engine lock held, and never from inside a report).
class LibraryScanner final : public RoundScanner, private InetNetworkDiscoverer::Listener {
 public:
  // Only takes a share in the library scanner; nothing runs until start is called.
  explicit LibraryScanner(std::shared_ptr<InetNetworkDiscoverer> scanner) : m_scanner(std::move(scanner)) {}
  ~LibraryScanner() override {
    // The order matters: waiting first would mean waiting for a scanner that nobody has told to
    // stop. Reports can still arrive until the wait returns, so the listener given to start must
    // live at least that long.
    m_scanner->stop();
    m_scanner->awaitTermination(TimeStamp::m_TIME_MAX);
  }

  int getLayer() const override { return m_scanner->getLayer(); }
  void loadProfile(const system::Properties& properties, const std::string& prefix) override {
    m_scanner->loadProfile(properties, prefix);
  }
  void addKnownNode(const InetNode& node) override { m_scanner->addKnownNode(node); }
  // The listener is stored before the library scanner starts, because its threads may report at
  // once and the relays below use m_listener without a null check. It is a plain pointer and stays
  // the caller's property.
  void start(RoundScanner::Listener* listener) override {
    m_listener = listener;
    m_scanner->start(this);
  }
  void stop() override { m_scanner->stop(); }
  bool awaitTermination(const TimeStamp& timeout) override { return m_scanner->awaitTermination(timeout); }

 private:
  // The relays replace the library's scanner with this object. The engine passes that reference to
  // isCurrent to drop reports from a scanner it has already replaced, so it must be the same
  // object the engine got from createScanner.
  void discoveryInetNodeUp(InetNetworkDiscoverer&, const InetNode& node, const TimeStamp& time) override {
    m_listener->discoveryInetNodeUp(*this, node, time);
  }
  void discoveryInetNodeChanged(InetNetworkDiscoverer&, const InetNode& node, const InetNode& previous,
                                const TimeStamp& time) override {
    m_listener->discoveryInetNodeChanged(*this, node, previous, time);
  }
  void discoveryInetNodeDown(InetNetworkDiscoverer&, const InetNode& node, const TimeStamp& time) override {
    m_listener->discoveryInetNodeDown(*this, node, time);
  }
  void discoveryRoundFailed(InetNetworkDiscoverer&, const std::string& error) override {
    m_listener->discoveryRoundFailed(*this, error);
  }
  void discoveryStarted(InetNetworkDiscoverer&) override { m_listener->discoveryStarted(*this); }
  void discoveryRoundStarted(InetNetworkDiscoverer&) override { m_listener->discoveryRoundStarted(*this); }
  void discoveryProgress(InetNetworkDiscoverer&, unsigned percent) override {
    m_listener->discoveryProgress(*this, percent);
  }
  void discoveryRoundCompleted(InetNetworkDiscoverer&, unsigned nodesUp) override {
    m_listener->discoveryRoundCompleted(*this, nodesUp);
  }
  void discoveryWatching(InetNetworkDiscoverer&) override { m_listener->discoveryWatching(*this); }

  std::shared_ptr<InetNetworkDiscoverer> m_scanner;
  RoundScanner::Listener* m_listener = nullptr;
};

// Bundles the five name and service resolvers of a round behind one interface. Addresses are
// queued with resolve while devices come up; shutdown, awaitTermination and collect then treat the
// resolvers as a group.
class LibraryResolvers final : public RoundResolvers {
 public:
  LibraryResolvers(const net::InetNetworkPtr& network, const std::string& community)
      : m_netbios(std::make_shared<discovery::NetbiosResolver>()),
        m_upnp(std::make_shared<discovery::UpnpResolver>(false, network, nullptr)),
        m_bonjour(std::make_shared<discovery::BonjourResolver>(network, nullptr)),
        m_snmp(std::make_shared<discovery::SnmpResolver>(community)),
        m_reverseDns(std::make_shared<discovery::ReverseDnsScanner>(network)) {}

  // Queues the address with four of the resolvers. UPnP is not asked about single addresses, yet
  // collect still looks up its results by address.
  void resolve(const net::InetAddressPtr& address) override {
    m_netbios->resolve(address);
    m_snmp->resolve(address);
    m_reverseDns->resolve(address);
    m_bonjour->resolve(address);
  }
  // Tells every resolver to shut down before awaitTermination waits for the first, so they can
  // wind down side by side. Merging the two loops would make each one wait for those before it.
  void shutdown() override {
    for (discovery::ResolverBase* r : inShutdownOrder()) r->shutdown();
  }
  // Has no practical time limit, so call shutdown first; otherwise this may wait on resolvers that
  // are still meant to run.
  void awaitTermination() override {
    for (discovery::ResolverBase* r : inShutdownOrder()) r->awaitTermination(TimeStamp::m_TIME_MAX);
  }
  // Assigns all five fields without looking at what they held. If it is called for a second
  // address of the same device, those results replace the first ones, including the name.
  void collect(Device& device, const net::InetAddressPtr& address) override {
    device.m_netbiosInfo = m_netbios->getResult(address);
    device.m_upnpInfo = m_upnp->getResult(address);
    device.m_bonjourInfo = m_bonjour->getResult(address);
    device.m_snmpInfo = m_snmp->getResult(address);
    device.m_name = m_reverseDns->getResult(address);
  }

 private:
  // The pointers are borrowed from the shared members and valid only while this object lives. A
  // resolver added to the class must be listed here too, or it is neither shut down nor waited
  // for.
  std::vector<discovery::ResolverBase*> inShutdownOrder() const {
    return {m_netbios.get(), m_snmp.get(), m_upnp.get(), m_bonjour.get(), m_reverseDns.get()};
  }

  std::shared_ptr<discovery::NetbiosResolver> m_netbios;
  std::shared_ptr<discovery::UpnpResolver> m_upnp;
  std::shared_ptr<discovery::BonjourResolver> m_bonjour;
  std::shared_ptr<discovery::SnmpResolver> m_snmp;
  std::shared_ptr<discovery::ReverseDnsScanner> m_reverseDns;
};

// The DHCP records reach the devices through the store when a round is
// collected; the notifications themselves need no action.
class LibraryDhcp final : public DhcpListener, private discovery::DhcpResolver::Listener {
 public:
  // The cast is needed because the listener base is private: the conversion is allowed here but
  // not inside make_shared. The object registers itself before m_resolver is assigned, so the
  // callbacks must not rely on that member.
  LibraryDhcp(const net::InetNetworkPtr& network, const TimeStamp& lifetime)
      : m_resolver(std::make_shared<discovery::DhcpResolver>(network, lifetime, static_cast<discovery::DhcpResolver::Listener*>(this))) {}
  // The resolver holds a pointer to this object as its listener, so its threads must have ended
  // before the object goes away. This also runs when the owner has already called shutdown and
  // awaitTermination.
  ~LibraryDhcp() override {
    m_resolver->shutdown();
    m_resolver->awaitTermination(TimeStamp::m_TIME_MAX);
  }

  // Records that are null or carry no hardware address are skipped. Addresses are returned in the
  // order the resolver gives its records, and repeated ones are not merged here.
  std::vector<net::HardwareAddressPtr> seenSince(const TimeStamp& since) override {
    std::vector<net::HardwareAddressPtr> out;
    for (const auto& info : m_resolver->getResultsByTime(since))
      if (info && info->hardwareAddress) out.push_back(info->hardwareAddress);
    return out;
  }
  // DHCP data is looked up by hardware address alone, so it does not depend on which IP address
  // the device uses. The v4 and v6 records are fetched separately, and both fields are
  // overwritten.
  void collect(Device& device, const net::HardwareAddressPtr& hardwareAddress) override {
    device.m_dhcpInfo = m_resolver->getResult(hardwareAddress);
    device.m_dhcp6Info = m_resolver->getDhcpv6Result(hardwareAddress);
  }
  void shutdown() override { m_resolver->shutdown(); }
  void awaitTermination() override { m_resolver->awaitTermination(TimeStamp::m_TIME_MAX); }

 private:
  void dhcpInfoReceived(discovery::DhcpResolver&, const discovery::DhcpInfoPtr&) override {}
  void dhcp6InfoReceived(discovery::DhcpResolver&, const discovery::Dhcp6InfoPtr&) override {}

  std::shared_ptr<discovery::DhcpResolver> m_resolver;
};

// Keeps a user agent sniffer running for one interface. Its findings are fetched through collect,
// which is why the notification below does nothing.
class LibraryUserAgents final : public UserAgentListener, private discovery::HttpUserAgentSniffer::Listener {
 public:
  // As in LibraryDhcp, the cast to the private base has to happen here, where that base is
  // accessible, and the callback can be registered before m_sniffer is set.
  LibraryUserAgents(const std::string& interfaceName, uint32_t lifetimeSeconds)
      : m_sniffer(std::make_shared<discovery::HttpUserAgentSniffer>(
            interfaceName, static_cast<discovery::HttpUserAgentSniffer::Listener*>(this), lifetimeSeconds)) {}
  ~LibraryUserAgents() override {
    // Stop and then wait, since the sniffer's threads may call this object as their listener until
    // they have ended.
    m_sniffer->shutdown();
    m_sniffer->awaitTermination(TimeStamp::m_TIME_MAX);
  }

  void collect(Device& device, const net::HardwareAddressPtr& hardwareAddress,
               const net::InetAddressPtr& address) override {
    // The lookup takes both the hardware and the IP address, unlike the DHCP one, so a device with
    // several addresses can give a different list for each.
    device.m_userAgents = m_sniffer->getResultsByMacIp(hardwareAddress, address);
  }
  unsigned long getCacheSize() const override { return m_sniffer->getCacheSize(); }
  void shutdown() override { m_sniffer->shutdown(); }
  void awaitTermination() override { m_sniffer->awaitTermination(TimeStamp::m_TIME_MAX); }

 private:
  void httpUserAgentReceived(discovery::HttpUserAgentSniffer&, const discovery::HttpUserAgentInfoPtr&) override {}

  std::shared_ptr<discovery::HttpUserAgentSniffer> m_sniffer;
};

// The checker is a member, so it lives exactly as long as this object; startInternetCheck does no
// more than create one.
class LibraryInternetCheck final : public InternetCheck {
 public:
  void getResult(net::InternetInfo& info) override { m_checker.getResult(info); }

 private:
  net::InternetConnectionChecker m_checker;
};

// Hands the engine its working parts as interfaces, so the engine need not name the library
// classes. It has no state of its own: each create call returns a new object that the caller
// shares in and must shut down in the order that object requires.
class LibraryServices final : public EngineServices {
 public:
  // An empty string means that no default network was found; callers have to test for it before
  // looking up the interface. The address set is passed on to the selection by the caller's own
  // reference.
  std::string selectDefaultInterface(HardwareAddressSet& local) override {
    DefaultNetworkSelection selection(local);
    auto chosen = selection.selectDefaultNetwork();
    return chosen ? chosen->getName() : std::string();
  }
  // An unknown name gives nullopt rather than an exception. Only the IPv4 address is asked for, so
  // an interface without one is still returned and its address needs checking.
  std::optional<InterfaceFacts> findInterface(const std::string& name) override {
    auto found = net::NetworkInterface::getByName(name);
    if (!found) return std::nullopt;
    return InterfaceFacts{found->getName(), found->getHardwareAddress(),
                          found->getAddressByFamily(net::InetAddress::IPv4)};
  }
  std::shared_ptr<net::NetworkInterfaceDetails> getInterfaceDetails(const std::string& name) override {
    return net::NetworkInterfaceDetails::getDetails(name, false);
  }
  net::InetAddressPtr findDefaultGateway() override { return DefaultNetworkSelection::findDefaultGateway(); }
  net::InetAddressPtr lookupDnsServer() override { return DefaultNetworkSelection::lookupDnsServer(); }

  // The scanner comes back wrapped but not started, which leaves room to load a profile and add
  // known nodes before start.
  std::shared_ptr<RoundScanner> createScanner(const net::InetNetworkPtr& network) override {
    return std::make_shared<LibraryScanner>(InetNetworkDiscoverer::create(network));
  }
  std::shared_ptr<InternetCheck> startInternetCheck() override { return std::make_shared<LibraryInternetCheck>(); }
  std::shared_ptr<DhcpListener> createDhcpListener(const net::InetNetworkPtr& network,
                                                   const TimeStamp& lifetime) override {
    return std::make_shared<LibraryDhcp>(network, lifetime);
  }
  std::shared_ptr<UserAgentListener> createUserAgentListener(const std::string& interfaceName,
                                                             uint32_t cacheLifetimeSeconds) override {
    return std::make_shared<LibraryUserAgents>(interfaceName, cacheLifetimeSeconds);
  }
  std::shared_ptr<RoundResolvers> createRoundResolvers(const net::InetNetworkPtr& network,
                                                       const std::string& snmpCommunity) override {
    return std::make_shared<LibraryResolvers>(network, snmpCommunity);
  }
  // Returns a list although it holds a single processor, so callers should loop over it rather
  // than take the first entry.
  std::vector<std::shared_ptr<DiscoveryOutputProcessor>> createOutputProcessors(
      const std::string& userAgent) override {
    return {std::make_shared<WexoKitOutputProcessor>(userAgent)};
  }
};

}  // namespace

// Every call makes a new object; as it has no state, separate instances behave alike.
std::shared_ptr<EngineServices> EngineServices::library() { return std::make_shared<LibraryServices>(); }

}  // namespace tarnwick::wexo::kit
