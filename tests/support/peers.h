// Real network daemons for tests, each started inside a namespace the test
// made, with its configuration and state in the test's own directory. They
// listen only on the address or interface given.
#pragma once
#include <memory>
#include <string>

#include "netns.h"

namespace kvrtest {

// Two namespaces, "peer" and "probe", joined by a veth pair (veth0 on both
// sides, each with its address and prefix such as "10.77.0.1/24", multicast
// routed over it, no duplicate address detection), and a temporary directory
// for the files of their daemons. The destructor removes all of it.
class HostPair {
 public:
  HostPair(const std::string& peerCidr, const std::string& probeCidr);
  ~HostPair();
  HostPair(const HostPair&) = delete;
  HostPair& operator=(const HostPair&) = delete;

  NetNs& peer() { return *peer_; }
  NetNs& probe() { return *probe_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<NetNs> peer_, probe_;
};

// snmpd on udp:address:161 answering `community` from `subnet`, with sysName
// "peer-snmp", sysLocation "lab rack 3", sysContact "ops@kvr.test" and
// sysServices 72. Its log is dir/snmpd.log.
void startSnmpd(NetNs& ns, const std::string& dir, const std::string& address, const std::string& community,
                const std::string& subnet);

// nmbd of workgroup KVRGROUP named KVRPEER on the interface of `cidr`
// ("10.77.0.1/24"). Its logs are dir/nmbd.out and dir/nmbd.log.
void startNmbd(NetNs& ns, const std::string& dir, const std::string& cidr);

// avahi-daemon without D-Bus on veth0, host name "kvrpeer", publishing the
// service "Kvr Test Box" of type _kvrtest._tcp on port 8123 with the TXT
// entries model=KV-1, path=/x and flag. Its output is dir/avahi.out.
void startAvahi(NetNs& ns, const std::string& dir);

// dnsmasq as a name server on address:53 only, with `records` as further
// options ("--ptr-record=..."). Its output is dir/<name>.out; give each of
// several servers in one directory its own name.
void startDnsmasqDns(NetNs& ns, const std::string& dir, const std::string& address, const std::string& records,
                     const std::string& name = "dnsmasq");

// dnsmasq as a DHCPv4 server on veth0 for the range "first,last". Its output is
// dir/dhcp.out.
void startDnsmasqDhcp(NetNs& ns, const std::string& dir, const std::string& range);

// The DHCPv4 client of the tests: busybox udhcpc on veth0 with host name
// "kvrclient" and vendor class "kvr-vendor-1", leaving the address alone.
std::string udhcpcCommand();
// dhclient -6 on veth0 sending vendor class 4242 "kvr-six", the FQDN
// "client6.kvr.test" and an option request for name servers and search
// domains; its files are kept in dir.
std::string dhclient6Command(const std::string& dir);

// The hardware address of veth0 in ns, "02:..." in lower case.
std::string vethMac(const NetNs& ns);

// The whole of a file ("" when it can't be read).
std::string readFile(const std::string& path);

}  // namespace kvrtest
