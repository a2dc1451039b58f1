/*
 * Builds the network peers that tests talk to. A HostPair links two namespaces and makes a
 * temporary directory; the start functions take one namespace and a directory, write any
 * configuration file first and then launch the daemon with NetNs::spawn. Their commands use exec
 * and foreground options, so the daemon itself stays the spawned process that NetNs can stop. The
 * client functions launch nothing: they return a shell command for the caller to run inside a
 * namespace.
 */
#include "peers.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvrtest {
namespace {
// The temporary stream closes at the end of the statement, so the content is in the file before a
// later spawn reads it. The folder must already exist.
void write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
}  // namespace

HostPair::HostPair(const std::string& peerCidr, const std::string& probeCidr) {
  char tmpl[] = "/tmp/kvr-peers-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  peer_ = std::make_unique<NetNs>("peer");
  probe_ = std::make_unique<NetNs>("probe");
  // A new interface copies its IPv6 settings from conf.default, so this has to run before vethPair
  // brings veth0 into the namespaces.
  for (auto* ns : {peer_.get(), probe_.get()}) ns->must("sysctl -qw net.ipv6.conf.default.accept_dad=0");
  vethPair(*peer_, "veth0", peerCidr, *probe_, "veth0", probeCidr);
  // The namespaces have no default route, so multicast needs a route of its own; veth0 must exist
  // and be up first.
  for (auto* ns : {peer_.get(), probe_.get()}) ns->must("ip route add 224.0.0.0/4 dev veth0");
}

// The namespaces go first: their destructors kill the daemons, which could otherwise still write
// into the directory while it is being removed.
HostPair::~HostPair() {
  peer_.reset();
  probe_.reset();
  sh("rm -rf " + dir_);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void startSnmpd(NetNs& ns, const std::string& dir, const std::string& address, const std::string& community,
                const std::string& subnet) {
  write(dir + "/snmpd.conf",
        "agentaddress udp:" + address + ":161\nrocommunity " + community + " " + subnet +
            "\nsysName peer-snmp\nsysLocation lab rack 3\nsysContact ops@kvr.test\nsysServices 72\n");
  // With -C and -c snmpd reads this configuration alone, and the empty MIBS loads no MIB modules,
  // so the host's SNMP setup does not leak into the test.
  ns.spawn("SNMP_PERSISTENT_DIR=" + dir + "/snmp MIBS= exec snmpd -f -Lf " + dir + "/snmpd.log -C -c " + dir +
               "/snmpd.conf -p " + dir + "/snmpd.pid",
           dir + "/snmpd.out");
}

void startNmbd(NetNs& ns, const std::string& dir, const std::string& cidr) {
  std::string conf = "[global]\n workgroup = KVRGROUP\n netbios name = KVRPEER\n interfaces = " + cidr +
                     "\n bind interfaces only = yes\n server role = standalone server\n local master = no\n";
  // Samba spells these settings in two ways: "lock" becomes "lock directory = DIR/lock", but
  // "private" becomes "private dir = DIR/private".
  for (const char* d : {"lock", "state", "cache", "private", "pid", "ncalrpc"}) {
    sh("mkdir -p " + dir + "/" + d);
    conf += std::string(" ") +
            (std::string(d) == "private" || std::string(d) == "ncalrpc" ? std::string(d) + " dir"
                                                                        : std::string(d) + " directory") +
            " = " + dir + "/" + d + "\n";
  }
  conf += " log file = " + dir + "/nmbd.log\n";
  write(dir + "/smb.conf", conf);
  // --no-process-group keeps nmbd in the group that spawn made, which is the group NetNs signals.
  ns.spawn("exec nmbd --foreground --no-process-group --configfile=" + dir + "/smb.conf", dir + "/nmbd.out");
}

void startAvahi(NetNs& ns, const std::string& dir) {
  // `ip netns exec` binds /etc/netns/<ns>/avahi over /etc/avahi: config and
  // service files of this namespace only; /run is a private tmpfs of the daemon's.
  const std::string etc = "/etc/netns/" + ns.name() + "/avahi";
  sh("mkdir -p " + etc + "/services");
  write(etc + "/avahi-daemon.conf",
        "[server]\nhost-name=kvrpeer\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=veth0\n"
        "enable-dbus=no\nratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-workstation=no\n"
        "publish-hinfo=no\n[reflector]\nenable-reflector=no\n[rlimits]\n");
  write(etc + "/services/kvr.service",
        "<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
        "<service-group><name>Kvr Test Box</name><service><type>_kvrtest._tcp</type><port>8123</port>"
        "<txt-record>model=KV-1</txt-record><txt-record>path=/x</txt-record><txt-record>flag</txt-record>"
        "</service></service-group>\n");
  // The tmpfs hides the host's /run, so the pid file and socket of an avahi-daemon on the host
  // don't collide with this one. The fresh mount has no avahi-daemon folder, hence the mkdir.
  ns.spawn(
      "exec unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec avahi-daemon "
      "--no-drop-root --no-chroot --no-rlimits --no-proc-title -f /etc/avahi/avahi-daemon.conf'",
      dir + "/avahi.out");
}

void startDnsmasqDns(NetNs& ns, const std::string& dir, const std::string& address, const std::string& records,
                     const std::string& name) {
  // --bind-interfaces binds only the given address, so servers on different addresses can share
  // port 53. `records` enters the shell command unquoted: spaces separate options.
  ns.spawn("exec dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=" +
               address + " --pid-file=" + dir + "/" + name + ".pid --user=root --bogus-priv " + records,
           dir + "/" + name + ".out");
}

void startDnsmasqDhcp(NetNs& ns, const std::string& dir, const std::string& range) {
  ns.spawn(
      "exec dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --port=0 --bind-interfaces"
      " --interface=veth0 --pid-file=" +
          dir + "/dhcp.pid --user=root --dhcp-range=" + range + ",1h --dhcp-leasefile=" + dir + "/leases",
      dir + "/dhcp.out");
}

std::string udhcpcCommand() {
  // /bin/true as the script means a lease is obtained but never applied to veth0; -q exits once
  // there is one.
  return "exec busybox udhcpc -f -q -i veth0 -s /bin/true -t 20 -T 1 -x hostname:kvrclient -V kvr-vendor-1 "
         ">/dev/null 2>&1";
}

std::string dhclient6Command(const std::string& dir) {
  // The file is written when the command is built, not when it runs. In the vendor class, 7 is the
  // byte length of "kvr-six" and must change with the string.
  write(dir + "/dhclient6.conf",
        "option dhcp6.vendor-class code 16 = {integer 32, integer 16, string};\n"
        "send dhcp6.vendor-class 4242 7 \"kvr-six\";\n"
        "send fqdn.fqdn \"client6.kvr.test\";\n"
        "request dhcp6.name-servers, dhcp6.domain-search;\n");
  // dhclient binds to the link-local address and gives up while that address
  // is still tentative, which a loaded machine can make last: wait it out.
  return "i=0; while [ $i -lt 100 ] && ip -6 addr show dev veth0 scope link | grep -q tentative; do sleep 0.1; "
         "i=$((i+1)); done; exec dhclient -6 -d -1 -cf " + dir + "/dhclient6.conf -lf " + dir + "/dhclient6.leases -pf " + dir +
         "/dhclient6.pid -sf /bin/true veth0 >" + dir + "/dhclient6.out 2>&1";
}

std::string vethMac(const NetNs& ns) {
  std::string out;
  ns.exec("cat /sys/class/net/veth0/address", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // sysfs ends the address with a newline, now stripped so that the result can be compared
  // directly.
  return out;
}

}  // namespace kvrtest
