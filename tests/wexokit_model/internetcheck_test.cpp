/*
 * Drives InternetConnectionChecker against TLS servers inside a network namespace and compares the
 * record it hands back. The fixture enters the namespace and names the test CA; each test then
 * points the host and path properties at a server and builds a checker. The properties have to be
 * set first, because building a checker is enough to get the request going. Replies come either
 * from openssl serving files or from scripted servers, which also record or count the requests
 * they receive.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <tuple>

#include "netns.h"
#include "tarnwick/https/HttpsAsyncClient.h"
#include "tarnwick/system/System.h"
#include "tarnwick/wexo/kit/InternetCheck.h"
#include "tls_test_support.h"

using tarnwick::base::TimeStamp;
using tarnwick::net::InternetConnectionChecker;
using tarnwick::net::InternetInfo;

namespace {

// Returns a reference on purpose: setting a property on a copy would not reach the checker.
auto& props() { return tarnwick::system::System::getProperties(); }

// Every field but the address in its initial state: texts empty, numbers -1.
void expectNoDetails(const InternetInfo& i) {
  // std::tie gathers references, so one comparison covers the whole list without copying. A field
  // added to InternetInfo goes unchecked until it is added here. The address is left out because a
  // reply with nothing but an address must pass too.
  auto details = [](const InternetInfo& x) {
    return std::tie(x.hostName, x.countryCode, x.countryCode3, x.countryName, x.countryRegionCode, x.countryRegion,
                    x.countryCity, x.postalCode, x.longitude, x.latitude, x.metroCode, x.areaCode, x.continentCode,
                    x.organization, x.cityNameEn, x.continentNameEn, x.timezone, x.isp);
  };
  const InternetInfo initial;
  EXPECT_TRUE(details(i) == details(initial));
}

void expectEmpty(const InternetInfo& i) {
  EXPECT_FALSE(i.valid);
  EXPECT_FALSE(i.address);
  expectNoDetails(i);
}

// Calls getResult with no awaitResult before it, so the callers rely on getResult itself to wait
// for the outcome. Each call builds a new checker and therefore uses the properties as they stand
// at that moment.
InternetInfo check() {
  InternetConnectionChecker checker;
  InternetInfo info;
  checker.getResult(info);
  return info;
}

class InternetCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVR_REQUIRE_NETNS();
    // The namespace has to exist before it can be entered by name.
    ns = std::make_unique<kvrtest::NetNs>("inetchk");
    inNs = std::make_unique<kvrtest::InNamespace>(ns->name());
    // Makes the test CA the trust anchor, so the servers using its certificate are accepted and
    // the rogue one is refused.
    props().setProperty(tarnwick::net::http::HttpsAsyncClient::CA_FILE_PROPERTY, kvrtest::TestPki::get().caCert);
  }
  // Undoes SetUp in reverse: the servers stop first, then the namespace is left, and only then is
  // it removed. Resetting an empty pointer does nothing, so this also holds if SetUp ended early.
  void TearDown() override {
    servers.clear();
    inNs.reset();
    ns.reset();
  }
  // openssl's s_server, serving the given files from a fresh folder.
  void serveFiles(const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& cert = kvrtest::TestPki::get().serverCert,
                  const std::string& key = kvrtest::TestPki::get().serverKey) {
    std::string dir = kvrtest::TestPki::get().dir + "/www-" + ns->name();
    kvrtest::sh("mkdir -p " + dir);
    // Binary mode keeps the mixed CRLF and LF line ends as written. The temporary stream closes at
    // the end of the statement, so each file is complete before the server starts.
    for (const auto& [name, body] : files) std::ofstream(dir + "/" + name, std::ios::binary) << body;
    // With -WWW, openssl resolves request paths against its working directory, hence the cd. The
    // exec replaces the shell, so the spawned process is openssl itself.
    ns->spawn("cd " + dir + " && exec openssl s_server -accept 127.0.0.1:4443 -cert " + cert + " -key " + key +
              " -WWW -quiet");
    // Without this wait the first check could connect before the port is open and fail as refused.
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(kvrtest::waitForListener(4443));
    props().setProperty("tarnwick.internetcheck.production.host", "localhost:4443");
  }
  void usePath(const std::string& path) { props().setProperty("tarnwick.internetcheck.production.path", path); }

  std::unique_ptr<kvrtest::NetNs> ns;
  std::unique_ptr<kvrtest::InNamespace> inNs;
  std::vector<std::unique_ptr<kvrtest::ScriptedTlsServer>> servers;
};

}  // namespace

TEST_F(InternetCheckTest, RepliesFromTheService) {
  // Mixes line ends and pads some values with blanks and a tab, so one reply covers both line
  // splitting and trimming.
  const std::string full =
      "ip_address=203.0.113.9\r\n"
      "host_name=  gw.example.net \t\r\n"
      "country_code=DE\ncountry_code3=DEU\ncountry_name=Germany \ncountry_region_code=BY\n"
      "country_region=Bayern\ncountry_city=M\xC3\xBCnchen\npostal_code=80331\n"
      "longitude= 11.5755 \nlatitude=48.1374\nmetro_code=501\narea_code=089\n"
      "continent_code=EU\norganization=Example Networks GmbH\ncity_name_en=Munich\xFF\n"
      "continent_name_en=Europe\ntimezone=Europe/Berlin\nisp=Example ISP\n";
  // One server holds all the replies; the path property selects which one a check receives.
  serveFiles({{"full.php", full},
              {"console.php", "ip_address=2001:db8::7\n"},
              {"badlat.php", "ip_address=198.51.100.1\nlatitude=north\nlongitude=-0.5\nisp=X\n"},
              {"badip.php", "ip_address=999.1.1.1\nisp=Nope\n"},
              {"blankip.php", "ip_address=198.51.100.1 \nisp=Nope\n"},
              {"noip.php", "isp=Nope\nhost_name=h\n"}});

  usePath("/full.php");
  InternetInfo i = check();
  // Has to be an ASSERT, since the next line dereferences the address.
  ASSERT_TRUE(i.valid);
  EXPECT_EQ(i.address->toString(), "203.0.113.9");
  EXPECT_EQ(i.hostName, "gw.example.net");
  EXPECT_EQ(i.countryCode, "DE");
  EXPECT_EQ(i.countryCode3, "DEU");
  EXPECT_EQ(i.countryName, "Germany");
  EXPECT_EQ(i.countryRegionCode, "BY");
  EXPECT_EQ(i.countryRegion, "Bayern");
  EXPECT_EQ(i.countryCity, "M\xC3\xBCnchen");
  EXPECT_EQ(i.postalCode, "80331");
  EXPECT_DOUBLE_EQ(i.longitude, 11.5755);
  EXPECT_DOUBLE_EQ(i.latitude, 48.1374);
  EXPECT_EQ(i.metroCode, 501);
  // The reply says 089: the leading zero is dropped and the number is read as decimal, where an
  // octal reading would reject the 8.
  EXPECT_EQ(i.areaCode, 89);
  EXPECT_EQ(i.continentCode, "EU");
  EXPECT_EQ(i.organization, "Example Networks GmbH");
  EXPECT_EQ(i.cityNameEn, "Munich\xEF\xBF\xBD");  // the stray byte replaced
  EXPECT_EQ(i.continentNameEn, "Europe");
  EXPECT_EQ(i.timezone, "Europe/Berlin");
  EXPECT_EQ(i.isp, "Example ISP");

  usePath("/console.php");
  i = check();
  ASSERT_TRUE(i.valid);
  EXPECT_EQ(i.address->toString(), "2001:db8::7");
  expectNoDetails(i);

  usePath("/badlat.php");
  i = check();
  ASSERT_TRUE(i.valid);
  // A number that does not parse keeps its initial -1 and does not spoil the record: the longitude
  // and isp after it are still taken.
  EXPECT_EQ(i.latitude, -1.0);
  EXPECT_EQ(i.longitude, -0.5);
  EXPECT_EQ(i.isp, "X");

  // Without a usable address the whole record is discarded, including an isp that was read
  // correctly. The three cases are an octet out of range, a blank after the address, which is not
  // trimmed as it is for the text fields, and no address line.
  for (const char* path : {"/badip.php", "/blankip.php", "/noip.php"}) {
    usePath(path);
    SCOPED_TRACE(path);
    expectEmpty(check());
  }
}

TEST_F(InternetCheckTest, FailedRequestsGiveAnEmptyRecord) {
  const auto& pki = kvrtest::TestPki::get();
  auto ok = [](const std::string&) {
    return std::optional<std::string>("HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\nip_address=192.0.2.1\n\n");
  };
  // Carries the same address as the good reply, so the status code must be what makes the check
  // reject it.
  auto notFound = [](const std::string&) {
    return std::optional<std::string>("HTTP/1.1 404 Not Found\r\nContent-Length: 21\r\n\r\nip_address=192.0.2.1\n");
  };
  servers.push_back(std::make_unique<kvrtest::ScriptedTlsServer>(ns->name(), pki.serverCert, pki.serverKey, ok));
  servers.push_back(std::make_unique<kvrtest::ScriptedTlsServer>(ns->name(), pki.serverCert, pki.serverKey, notFound));
  servers.push_back(std::make_unique<kvrtest::ScriptedTlsServer>(ns->name(), pki.rogueCert, pki.rogueKey, ok));
  usePath("/console.php");
  // The index follows the order of the push_back calls: 0 answers 200, 1 answers 404, 2 presents
  // the rogue certificate.
  auto hostOf = [&](int n) { return "localhost:" + std::to_string(servers[n]->port()); };

  props().setProperty("tarnwick.internetcheck.production.host", hostOf(0));
  InternetInfo i = check();
  EXPECT_TRUE(i.valid);
  ASSERT_EQ(servers[0]->requests().size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test on the request
  // line.
  EXPECT_EQ(servers[0]->requests()[0].rfind("GET /console.php HTTP/1.1\r\n", 0), 0u);

  props().setProperty("tarnwick.internetcheck.production.host", hostOf(1));
  expectEmpty(check());
  EXPECT_EQ(servers[1]->requests().size(), 1u);

  // A certificate the test CA did not sign: no request is ever sent.
  props().setProperty("tarnwick.internetcheck.production.host", hostOf(2));
  expectEmpty(check());
  EXPECT_EQ(servers[2]->requests().size(), 0u);

  props().setProperty("tarnwick.internetcheck.production.host", "localhost:1");  // refused
  expectEmpty(check());
}

TEST_F(InternetCheckTest, NoConfiguredServiceSendsNothing) {
  const auto& pki = kvrtest::TestPki::get();
  // Atomic because the server's callback may run on a different thread from the test.
  std::atomic<int> asked{0};
  servers.push_back(std::make_unique<kvrtest::ScriptedTlsServer>(ns->name(), pki.serverCert, pki.serverKey,
                                                                 [&](const std::string&) {
                                                                   ++asked;
                                                                   return std::optional<std::string>("");
                                                                 }));
  props().setProperty("tarnwick.internetcheck.production.host", "");
  // A live server sits behind the test host property, so a check that fell back to it would show
  // up in the count.
  props().setProperty("tarnwick.internetcheck.test.host", "localhost:" + std::to_string(servers[0]->port()));
  InternetConnectionChecker checker;
  // Waiting for the end first makes the zero below meaningful: no request can still be on its way.
  EXPECT_TRUE(checker.awaitResult(TimeStamp::now() + TimeStamp::fromSeconds(10)));
  InternetInfo i;
  checker.getResult(i);
  expectEmpty(i);
  EXPECT_EQ(asked.load(), 0);
}

TEST_F(InternetCheckTest, ResultIsStableAndDestructionWaitsForTheWorker) {
  const auto& pki = kvrtest::TestPki::get();
  std::atomic<bool> replied{false};
  servers.push_back(std::make_unique<kvrtest::ScriptedTlsServer>(
      ns->name(), pki.serverCert, pki.serverKey, [&](const std::string&) {
        // The delay keeps the request open long enough that a destructor which did not wait would
        // reach the check of replied while it is still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        replied = true;
        return std::optional<std::string>("HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\nip_address=192.0.2.5\n");
      }));
  usePath("/console.php");
  props().setProperty("tarnwick.internetcheck.production.host", "localhost:" + std::to_string(servers[0]->port()));
  {
    // Built and destroyed at once, with no call to awaitResult or getResult, so only the
    // destructor can do the waiting.
    InternetConnectionChecker checker;
  }
  // The worker could not have ended before the reply was sent.
  EXPECT_TRUE(replied.load());

  // A second checker sends its own request to the same server; reading its result twice must not
  // use it up.
  InternetConnectionChecker checker;
  InternetInfo a, b;
  checker.getResult(a);
  checker.getResult(b);
  ASSERT_TRUE(a.valid && b.valid);
  EXPECT_EQ(a.address, b.address);  // a copy shares the address object
  EXPECT_TRUE(checker.awaitResult(TimeStamp::m_TIME_MIN));  // done: true at once, even past its deadline
}
