// Round events: their texts, and the pages of a round reaching the host's
// handler as completed events, in order, each a valid JSON reply.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fixture_network.h"
#include "pages_support.h"
#include "tarnwick/system/System.h"
#include "tarnwick/wexo/kit/RoundEvents.h"
#include "tarnwick/wexo/kit/WexoKitHelper.h"
#include "tarnwick/wexo/kit/WexoKitOutputProcessor.h"

using namespace kittest;
using kit::RoundState;

namespace {

// Collects the replies the helper delivers. The handler is a plain function without a context
// argument, so it can reach its data only through one static object. The mutex lets the handler
// run on another thread than the test. Nothing clears replies, so a further test using this object
// would also see the earlier ones.
struct Received {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::pair<std::string, int32_t>> replies;

  static Received& get() {
    static Received r;
    return r;
  }
  static void handler(const char* text, int32_t code) {
    auto& r = get();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.replies.emplace_back(text, code);
    r.cond.notify_all();
  }
  // Waits until n replies are there, or ten seconds at most, and returns a copy made under the
  // lock. After a timeout the copy is shorter than n, so the caller has to check its size before
  // indexing.
  std::vector<std::pair<std::string, int32_t>> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before the first wait, so replies that came in before this call are
    // not missed.
    cond.wait_for(lock, std::chrono::seconds(10), [&] { return replies.size() >= n; });
    return replies;
  }
};

}  // namespace

// The round reads "2/5" for count 2 of 5, and just "1" when rounds is 0. The text goes in
// unquoted: after a failure it must be a whole JSON member, after completion it is the value of
// discoverydata, and when empty it adds nothing. The largest 64-bit value shows that the counters
// are printed unsigned.
TEST(RoundEvents, Texts) {
  struct Case {
    uint64_t count, rounds;
    RoundState state;
    unsigned progress;
    std::string text, event;
    int32_t code;
  } cases[] = {
      {2, 5, RoundState::Discovering, 40, "", "{\"round\": \"2/5\",\"state\":\"discovering\",\"progress\":40}", 0},
      {1, 0, RoundState::Started, 0, "", "{\"round\": \"1\",\"state\":\"started\",\"progress\":0}", 0},
      {0, 0, RoundState::Failed, 0, "\"error\":\"Unable to find a valid network interface!\"",
       "{\"round\": \"0\",\"state\":\"failed\",\"progress\":0,\"error\":\"Unable to find a valid network interface!\"}",
       -106},
      {3, 3, RoundState::Completed, 100, "{\"a\": \"b\"}",
       "{\"round\": \"3/3\",\"state\":\"completed\",\"progress\":100,\"discoverydata\":{\"a\": \"b\"}}", 0},
      {18446744073709551615ull, 18446744073709551615ull, RoundState::Completed, 100, "",
       "{\"round\": \"18446744073709551615/18446744073709551615\",\"state\":\"completed\",\"progress\":100}", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::buildRoundEvent(c.count, c.rounds, c.state, c.progress, c.text), c.event);
    EXPECT_EQ(kit::roundEventCode(c.state), c.code);
  }
}

TEST(RoundEvents, PageReadingStopsAtAnEmptyPageOrBrokenBytes) {
  tarnwick::rawdata::AutoResizeStackBuffer<64> out;
  const std::string a = "{\"p\": \"1\"}", b = "{\"p\": \"2\"}";
  out.writeLengthPrefixed(tarnwick::rawdata::ReadBuffer(a.data(), uint32_t(a.size())));
  out.writeLengthPrefixed(tarnwick::rawdata::ReadBuffer(b.data(), uint32_t(b.size())));
  // Reading leaves the buffer as it was: the later call starts again at the first page and still
  // finds both.
  EXPECT_EQ(pagesIn(out), (std::vector<std::string>{a, b}));
  out.writeVarint(0);  // an empty page ends the sequence
  out.writeLengthPrefixed(tarnwick::rawdata::ReadBuffer(a.data(), uint32_t(a.size())));
  EXPECT_EQ(pagesIn(out).size(), 2u);

  tarnwick::rawdata::AutoResizeStackBuffer<64> cut;
  cut.writeLengthPrefixed(tarnwick::rawdata::ReadBuffer(a.data(), uint32_t(a.size())));
  cut.writeVarint(500);  // announces more than follows
  cut.write(reinterpret_cast<const uint8_t*>("{}"), 2);
  // The two bytes after the announced 500 are not passed on as a short page, while the complete
  // page before them is kept.
  EXPECT_EQ(pagesIn(cut), (std::vector<std::string>{a}));
}

// A round of 1500 devices in pages of 1000: the host gets two completed
// events at 100 %, in page order, each a reply python's json reads.
TEST(RoundEvents, PagesReachTheHostAsCompletedEvents) {
  useUtc();
  auto& props = tarnwick::system::System::getProperties();
  // Drops a page size that something earlier in the process may have set, so that the default of
  // 1000 applies.
  props.removeProperty(kit::WexoKitOutputProcessor::CHUNK_SIZE);
  kit::WexoKitOutputProcessor processor("wexo-kit-embedded \"1.3.0\" linux lib");
  tarnwick::rawdata::AutoResizeStackBuffer<512> out;
  processor.process(bulkNetwork(1500), false, "", "", out);
  const auto pages = pagesIn(out);
  ASSERT_EQ(pages.size(), 2u);

  // The engine factory returns null, which is enough here because the test sends events and starts
  // no discovery.
  kit::WexoKitHelper helper(kit::WexoKitHelper::makeTaskPool(),
                            [](kit::WexoKitHelper&) { return std::shared_ptr<kit::DiscoveryEngine>(); });
  helper.setEventHandler(&Received::handler);
  // Round 2 of 3, which shows up as "2/3" in each reply; the return value is the number of pages
  // sent.
  EXPECT_EQ(kit::sendPageEvents(helper, 2, 3, out.getWriteBuffer().toReadBuffer()), 2u);
  // Waiting comes before shutdown, so the result does not hang on what shutdown does with events
  // still queued.
  auto replies = Received::get().waitFor(2);
  helper.shutdown();
  ASSERT_EQ(replies.size(), 2u);
  std::vector<std::string> texts;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i].second, 0);
    // The page is embedded byte for byte, and the two braces after it close result and the reply
    // itself.
    EXPECT_EQ(replies[i].first,
              "{ \"type\":\"discovery\",\"statusCode\":0,\"status\":\"OK\",\"result\":{\"round\": \"2/3\",\"state\":"
              "\"completed\",\"progress\":100,\"discoverydata\":" +
                  pages[i] + "}}");
    texts.push_back(replies[i].first);
  }
  // The whole reply is JSON too (the checker reads the page inside it).
  std::string out2;
  // mkdtemp writes the final name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char dir[] = "/tmp/kvr-events-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string files;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string f = std::string(dir) + "/r" + std::to_string(i);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // python opens it.
    std::ofstream(f) << texts[i];
    files += " " + f;
  }
  // The \n and the spaces after it are real line breaks and indentation, which the Python loop
  // needs for its body. The script stands in single quotes for the shell, so it can use double
  // quotes inside.
  int rc = kvrtest::sh("python3 -c 'import json,sys\nfor f in sys.argv[1:]:\n r=json.load(open(f))[\"result\"]\n "
                       "print(r[\"state\"], r[\"discoverydata\"][\"page_current\"], len(r[\"discoverydata\"][\"nodes\"]))'" +
                           files,
                       &out2);
  kvrtest::sh(std::string("rm -rf ") + dir);
  EXPECT_EQ(rc, 0) << out2;
  // Page numbers count from 1, and the second page holds the 500 devices left of 1500.
  EXPECT_EQ(out2, "completed 1 1000\ncompleted 2 500\n");
}
