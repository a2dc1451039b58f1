// The built library loaded as a host loads it: exports, byte-exact replies,
// the configuration table against the process-wide properties, and unloading.
// The test links the same base library the kit uses, so it sees the kit's
// property store and can count the kit's assertion calls.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "netns.h"
#include "tarnwick/wexo/host/KitLoader.h"
#include "recorder.h"
#include "tarnwick/base/Assert.h"
#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/https/Endpoints.h"
#include "tarnwick/system/LogManager.h"
#include "tarnwick/system/System.h"

using kittest::Recorder;
using kittest::texts;
using tarnwick::system::System;

namespace {

// One load of the library, unloaded (which waits for the kit's teardown) at the end.
class LoadedKit : public wexohost::KitLoader {
 public:
  LoadedKit() { m_ok = load(WEXOKIT_LIBRARY); }
  bool ok() const { return m_ok; }

 private:
  bool m_ok = false;
};

std::atomic<int> g_asserts{0};
void countAssert(const char*, const char*, const char*, const char*, int) { ++g_asserts; }

class DlopenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::get().clear();
    g_asserts = 0;
    m_previousAssert = tarnwick::base::setAssertHandler(countAssert);
  }
  void TearDown() override { tarnwick::base::setAssertHandler(m_previousAssert); }
  tarnwick::base::AssertHandler m_previousAssert = nullptr;
};

TEST_F(DlopenTest, ExportsExactlyTheSevenFunctions) {
  std::string out;
  ASSERT_EQ(kvrtest::sh(std::string("nm -D --defined-only ") + WEXOKIT_LIBRARY, &out), 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string value, type, name;
    words >> value >> type >> name;
    if (name.empty()) std::swap(name, type);  // undefined-value lines have no address
    if (type == "A") continue;                // linker-defined section marks
    names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"setWexoKitEventHandler", "configureWexoKit",
                                          "getNetworkInterfaces", "startWexoKit",
                                          "refreshWexoKitDiscovery", "stopWexoKit",
                                          "getWexoKitVersion"}))
      << out;
}

TEST_F(DlopenTest, VersionIsSevenCharactersBeforeAndAfterCalls) {
  LoadedKit kit;
  ASSERT_TRUE(kit.ok());
  EXPECT_STREQ(kit.version(), "\"1.3.0\"");
  kit.setHandler(&Recorder::handler);
  kit.configure("{}");
  kit.refresh();
  Recorder::get().waitFor(2);
  EXPECT_STREQ(kit.version(), "\"1.3.0\"");
  EXPECT_EQ(std::string(kit.version()).size(), 7u);
}

TEST_F(DlopenTest, EngineRepliesWithoutAnEngine) {
  LoadedKit kit;
  ASSERT_TRUE(kit.ok());
  kit.setHandler(&Recorder::handler);
  kit.refresh();
  kit.stop();
  auto got = Recorder::get().waitFor(2);
  EXPECT_EQ(texts(got), (std::vector<std::string>{kittest::kNotRunning, kittest::kNotRunning}));
  for (const auto& r : got) EXPECT_EQ(r.code, -104);
}

TEST_F(DlopenTest, NullHandlerIsAssertedAndNothingDelivered) {
  LoadedKit kit;
  ASSERT_TRUE(kit.ok());
  kit.setHandler(nullptr);
  EXPECT_EQ(g_asserts.load(), 1);
  kit.stop();  // asserts, and its reply has nobody to go to
  kit.unload();
  EXPECT_EQ(g_asserts.load(), 3);
  EXPECT_TRUE(Recorder::get().replies().empty());
}

// Unloading with a configure whose reply is still being delivered returns only
// after the delivery has ended.
TEST_F(DlopenTest, UnloadingWaitsForAConfigureUnderWay) {
  LoadedKit kit;
  ASSERT_TRUE(kit.ok());
  kit.setHandler(&Recorder::handler);
  Recorder::get().setDelay(300);
  kit.configure("{\"a\":\"b\"}");
  kit.unload();
  EXPECT_EQ(texts(Recorder::get().replies()), (std::vector<std::string>{kittest::kConfigureOk}));
}

// A host may end its process with the kit still loaded: the kit's teardown
// then runs among the process's exit handlers and must still find the base
// library's services alive (the sanitizer build sees any use after free).
TEST_F(DlopenTest, ProcessExitWithoutUnloading) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* kit = new LoadedKit;  // never unloaded
    if (!kit->ok()) _exit(3);
    kit->setHandler(&Recorder::handler);
    kit->configure("{\"a\":\"1\"}");
    kit->refresh();
    if (Recorder::get().waitFor(2).size() != 2) _exit(4);
    // The base library's clock is first read only now, as any later work of
    // the kit (a discovery round, a timed wait) would read it.
    (void)tarnwick::base::TimeStamp::now();
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The same with interface listings still queued: they run while the process
// exits, after the listing before them had the base library read the routing
// table, and must still find its services alive.
TEST_F(DlopenTest, ProcessExitWithListingsUnderWay) {
  KVR_REQUIRE_NETNS();
  kvrtest::NetNs host("kitxh");
  kvrtest::NetNs peer("kitxp");
  kvrtest::vethPair(host, "veth0", "10.79.0.2/24", peer, "veth1", "10.79.0.1/24");
  host.must("ip route add default via 10.79.0.1 dev veth0");
  const int rc = host.run([] {
    auto* kit = new LoadedKit;  // never unloaded
    if (!kit->ok()) return 3;
    kit->setHandler(&Recorder::handler);
    kit->interfaces();
    auto got = Recorder::get().waitFor(1);
    // The gateway members show that the routing table was read.
    if (got.size() != 1 || got[0].text.find("\"gatewayAddress\": \"10.79.0.1\"") == std::string::npos)
      return 4;
    for (int i = 0; i < 16; ++i) kit->interfaces();
    std::exit(0);
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(DlopenTest, HostMayFreeItsTextAtOnce) {
  LoadedKit kit;
  ASSERT_TRUE(kit.ok());
  kit.setHandler(&Recorder::handler);
  System::getProperties().clear();
  {
    auto text = std::make_unique<std::string>("{\"networkinterface\":\"" + std::string(5000, 'q') + "\"}");
    kit.configure(text->c_str());
    std::fill(text->begin(), text->end(), 'X');
  }
  Recorder::get().waitFor(1);
  EXPECT_EQ(System::getProperties().getProperty("network.interface"), std::string(5000, 'q'));
}

struct ConfigCase {
  const char* name;
  std::optional<std::string> json;  // nullopt: a null pointer
  std::map<std::string, std::string> properties;  // the whole store afterwards
  int asserts;
  const char* reply;  // nullptr: the successful configure reply
  bool production = true;  // the enrichment endpoint chosen afterwards
};

// Properties the kit writes whenever it configures logging.
const std::map<std::string, std::string> kLoggingBase = {
    {"tarnwick.util.logging.config.type", "direct"}};

std::map<std::string, std::string> with(std::map<std::string, std::string> m) {
  m.insert(kLoggingBase.begin(), kLoggingBase.end());
  return m;
}

TEST_F(DlopenTest, ConfigurationTable) {
  const ConfigCase cases[] = {
      {"empty text", std::string(), {}, 0, nullptr},
      {"null pointer", std::nullopt, {}, 0, nullptr},
      {"the main keys",
       std::string("{\"networkinterface\":\"eth0\",\"discoveryinterval\":\"30000\",\"discoveryround\":\"2\"}"),
       {{"network.interface", "eth0"}, {"refresh.interval", "30000"}, {"rounds", "2"}}, 0, nullptr},
      {"empty value sets nothing", std::string("{\"networkinterface\":\"\",\"x\":{}}"), {}, 0, nullptr},
      {"inside wexokit an empty value is set",
       std::string("{\"wexokit\":{\"network\":{\"interface\":\"\"}}}"), {{"network.interface", ""}}, 0,
       nullptr},
      {"wexokit paths", std::string("{\"wexokit\":{\"p\":{\"q\":\"1\",\"r\":\"2\"},\"s\":\"3\"}}"),
       {{"p.q", "1"}, {"p.r", "2"}, {"s", "3"}}, 0, nullptr},
      {"wexokit dotted member", std::string("{\"wexokit\":{\"x.y\":\"1\",\"z\":\"2\"}}"),
       {{"x.y", "1"}, {"z", "2"}}, 0, nullptr},
      {"wexokit leaf", std::string("{\"wexokit\":\"on\"}"), {{"wexokit", "on"}}, 0, nullptr},
      {"nested outside wexokit", std::string("{\"x\":{\"y\":\"1\",\"z\":\"2\"}}"),
       {{"x.y", "1"}, {"x.z", "2"}}, 0, nullptr},
      {"first of two wins", std::string("{\"discoveryround\":\"3\",\"discoveryround\":\"5\"}"),
       {{"rounds", "3"}}, 0, nullptr},
      {"JSON number kept as its digits", std::string("{\"discoveryinterval\":30000,\"flag\":true}"),
       {{"refresh.interval", "30000"}, {"flag", "true"}}, 0, nullptr},
      {"renamed and kept keys",
       std::string("{\"discoveryhttpuseragent\":\"true\",\"fullprotocolinfo\":\"1\","
                   "\"discoverydatachunksize\":\"10\",\"SNMP.community\":\"private\",\"endpointproduction\":\"false\"}"),
       {{"networkdiscovery.httpuseragent.enabled", "true"}, {"fullprotocolinfo", "1"},
        {"discoverydatachunksize", "10"}, {"SNMP.community", "private"}},
       0, nullptr, false},
      {"production endpoint again", std::string("{\"endpointproduction\":\"yes\"}"), {}, 0, nullptr, true},
      {"test endpoint", std::string("{\"endpointproduction\":\"0\"}"), {}, 0, nullptr, false},
      {"unreadable flag keeps its start value", std::string("{\"endpointproduction\":\"maybe\"}"), {}, 0,
       nullptr, true},
      {"logging on", std::string("{\"enablelogging\":\"true\"}"),
       with({{"tarnwick.wexo.logging.enabled", "TRUE"}}), 0, nullptr},
      {"logging off", std::string("{\"enablelogging\":\"false\"}"),
       with({{"tarnwick.wexo.logging.enabled", "FALSE"}}), 0, nullptr},
      {"array of numbers", std::string("[1,2]"), {}, 2, nullptr},
      {"array of objects", std::string("[{\"a\":\"1\"}]"), {{".a", "1"}}, 1, nullptr},
      {"lone brace", std::string("{"), {}, 0,
       "{ \"type\":\"configure\",\"statusCode\":-103,\"status\":\"NOK\",\"result\":{\"error\": "
       "\"<unspecified file>(1): expected key string\"}}"},
      {"reader message after a member", std::string("{\"a\":\"b\" x}"), {}, 0,
       "{ \"type\":\"configure\",\"statusCode\":-103,\"status\":\"NOK\",\"result\":{\"error\": "
       "\"<unspecified file>(1): expected '}' or ','\"}}"},
      // Refused before the reader's recursion could exhaust the thread's stack.
      {"nesting too deep", std::string(100000, '['), {}, 0,
       "{ \"type\":\"configure\",\"statusCode\":-103,\"status\":\"NOK\",\"result\":{\"error\": "
       "\"JSON text nests deeper than 256 levels\"}}"},
      {"brackets inside a text do not nest", "{\"a\":\"" + std::string(300, '[') + "\\\"\"}",
       {{"a", std::string(300, '[') + "\""}}, 0, nullptr},
  };
  LoadedKit kit;
  ASSERT_TRUE(kit.ok());
  kit.setHandler(&Recorder::handler);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    System::getProperties().clear();
    Recorder::get().clear();
    g_asserts = 0;
    tarnwick::box::initEndpointAndOp(true);
    kit.configure(c.json ? c.json->c_str() : nullptr);
    auto got = Recorder::get().waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, c.reply ? c.reply : kittest::kConfigureOk);
    EXPECT_EQ(got[0].code, c.reply ? -103 : 0);
    std::map<std::string, std::string> store;
    System::getProperties().forEach(
        [&](const std::string& k, const std::string& v) { store.emplace(k, v); });
    EXPECT_EQ(store, c.properties);
    EXPECT_EQ(g_asserts.load(), c.asserts);
    EXPECT_EQ(tarnwick::box::isProductionEndpoint(), c.production);
  }
}

TEST_F(DlopenTest, LoggingSwitchFollowsEnablelogging) {
  using tarnwick::system::LogManager;
  LoadedKit kit;
  ASSERT_TRUE(kit.ok());
  kit.setHandler(&Recorder::handler);
  System::getProperties().clear();
  auto logger = LogManager::getLogger("tarnwick.wexo.kit");
  EXPECT_FALSE(logger->isEnabled(tarnwick::system::Logger::Level::Error));  // off from load
  struct Step {
    const char* json;
    bool info, debug;
  } steps[] = {
      // "wexokit" members are in place before the switch is applied ...
      {"{\"wexokit\":{\"tarnwick.wexo.level\":\"DEBUG\"},\"enablelogging\":\"true\"}", true, true},
      {"{\"enablelogging\":\"false\"}", false, false},
      // ... plain members sorting after "enablelogging" only from the next time.
      {"{\"enablelogging\":\"true\",\"tarnwick.wexo.level\":\"WARNING\"}", true, true},
      {"{\"enablelogging\":\"true\"}", false, false},
  };
  size_t n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.json);
    kit.configure(step.json);
    ASSERT_EQ(Recorder::get().waitFor(++n).size(), n);
    EXPECT_EQ(logger->isInfoEnabled(), step.info);
    EXPECT_EQ(logger->isDebugEnabled(), step.debug);
  }
  EXPECT_EQ(System::getProperties().getProperty("tarnwick.wexo.logging.enabled"), std::string("TRUE"));
}

// Starting needs a network of its own: the kit never starts in the machine's.
// There only loopback exists, so the engine runs but finds nothing to scan.
TEST_F(DlopenTest, StartedEngineWithoutAnInterfaceReportsItAndStops) {
  KVR_REQUIRE_NETNS();
  kvrtest::NetNs ns("kitapi");
  const std::string file = ::testing::TempDir() + "kitapi_start_" + std::to_string(getpid()) + ".txt";
  const int rc = ns.run([&] {
    LoadedKit kit;
    if (!kit.ok()) return 2;
    kit.setHandler(&Recorder::handler);
    kit.start();
    if (Recorder::get().waitFor(2).size() < 2) return 3;  // started, then the missing interface
    kit.start();
    kit.refresh();
    kit.stop();
    kit.unload();
    std::ofstream out(file);
    for (const auto& r : Recorder::get().replies()) out << r.code << ' ' << r.text << '\n';
    return 0;
  });
  ASSERT_EQ(rc, 0);
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::remove(file.c_str());
  const std::string noInterface =
      "-106 { \"type\":\"discovery\",\"statusCode\":-106,\"status\":\"NOK\",\"result\":{\"round\": "
      "\"0\",\"state\":\"failed\",\"progress\":0,\"error\":\"Unable to find a valid network interface!\"}}";
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front(), "0 " + kittest::engineState("started"));
  EXPECT_EQ(lines[1], noInterface);
  EXPECT_EQ(lines.back(), "0 " + kittest::engineState("terminated"));
  std::multiset<std::string> rest(lines.begin() + 2, lines.end() - 1);
  EXPECT_EQ(rest.count(std::string("-104 ") + kittest::kAlreadyRunning), 1u);
  EXPECT_EQ(rest.count("0 " + kittest::engineState("refreshed")), 1u);
  // The refresh may run one more pass, which reports the same problem.
  EXPECT_EQ(rest.size() - rest.count(noInterface), 2u);
}

}  // namespace
