/*
 * Checks the settings, text, logging and process helpers, mostly through tables of input and
 * expected result. Property texts are loaded into a container and then read as typed values, where
 * anything unusable must yield the caller's default. The log tests feed such containers to
 * LogManager and collect the output through a replaced sink. Several tests change state of the
 * whole process, namely the global locale, the assert handler, and the log sink and configuration;
 * each puts back the earlier value or switches logging off at its end, so later tests are not
 * affected.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <thread>
#include <vector>

#include "tarnwick/base/Assert.h"
#include "tarnwick/base/Exception.h"
#include "tarnwick/base/RefCounted.h"
#include "tarnwick/system/BooleanFormat.h"
#include "tarnwick/system/CommandExecutor.h"
#include "tarnwick/system/FormatPropertiesHelper.h"
#include "tarnwick/system/LogManager.h"
#include "tarnwick/system/NumberFormat.h"
#include "tarnwick/system/StringFormat.h"
#include "tarnwick/system/System.h"

using namespace tarnwick::system;
using tarnwick::base::Exception;

// Lines end in LF or CRLF, and the first '=' splits key from value, so a URL keeps its later '='.
// Blanks around the key and before the value are dropped, but those after the value stay. A
// repeated key keeps its last value, and a leading byte order mark is skipped. A CR alone ends no
// line: in the mixed row the one before "lone" stays part of the key.
TEST(Properties, LoadTable) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> want;  // sorted by key
  } cases[] = {
      {"a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"  key  =  value with blanks  \r\n", {{"key", "value with blanks  "}}},
      {"# comment\r\n! also\r\n\r\n   \r\nx=y", {{"x", "y"}}},
      {"empty=\r\nbare\r\n", {{"bare", ""}, {"empty", ""}}},
      {"k=first\nk=second\n", {{"k", "second"}}},
      {"url=https://host/a=b\n", {{"url", "https://host/a=b"}}},
      {"\xEF\xBB\xBFip_address=192.0.2.1\r\n", {{"ip_address", "192.0.2.1"}}},
      {"mixed=1\r\nends=2\n\rlone=3\r", {{"\rlone", "3"}, {"ends", "2"}, {"mixed", "1"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Properties p;
    p.load(std::string_view(c.text));
    std::vector<std::pair<std::string, std::string>> got;
    // The default container visits its entries in key order, which is why the expected lists are
    // sorted.
    p.forEach([&](const std::string& k, const std::string& v) { got.emplace_back(k, v); });
    EXPECT_EQ(got, c.want) << "text: " << c.text;
  }
}

TEST(Properties, ContainerOrderCopySubsetAndStore) {
  Properties ordered(Properties::INSERTION_ORDER);
  ordered.setProperty("z", "1");
  ordered.setProperty("a", "2");
  // Setting an existing key changes its value but keeps its place, so z stays ahead of a.
  ordered.setProperty("z", "3");
  EXPECT_EQ(ordered.keys(), (std::vector<std::string>{"z", "a"}));
  Properties sorted;  // container type 0
  // The target's own order applies, not that of the source, so the keys come out sorted.
  sorted.putAll(ordered);
  EXPECT_EQ(sorted.keys(), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(sorted.store(), "a=2\nz=3\n");
  // A copy is independent: the change to it must not show in sorted.
  Properties copy = sorted;
  copy.setProperty("a", "changed");
  EXPECT_EQ(sorted.getPropertyWithDefault("a", ""), "2");
  sorted.setProperty("p.x", "1");
  sorted.setProperty("p.y", "2");
  // subset picks the keys with the prefix and strips it, so p.x becomes x.
  EXPECT_EQ(sorted.subset("p.").keys(), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(sorted.removeProperty("a"));
  EXPECT_FALSE(sorted.getProperty("a").has_value());
  EXPECT_EQ(sorted.getPropertyWithDefault("missing", "dflt"), "dflt");
}

// Each thread writes its own key while reading a shared one and listing the keys, so lookups run
// against insertions. The last value each thread writes is 499. The keys stay in the store
// afterwards; their prefix keeps them apart from others.
TEST(Properties, SystemStoreIsSafeUnderConcurrentWriters) {
  Properties& p = System::getProperties();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&p, t] {
      for (int i = 0; i < 500; ++i) {
        p.setProperty("concurrency.test." + std::to_string(t), std::to_string(i));
        (void)p.getProperty("concurrency.test.0");
        (void)p.keys();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(p.getPropertyWithDefault("concurrency.test.3", ""), "499");
}

// Each row passes a default that differs from what a lenient parser would return, so a fallback
// can be told from a partial or wrapped result: "12abc" must give 7 and not 12.
TEST(FormatPropertiesHelper, TypedReadsFallBackToTheDefault) {
  Properties p;
  p.load(std::string_view(
      "rounds=2\nneg=-5\nblank= 30000 \nbig=18446744073709551615\nover=18446744073709551616\n"
      "word=abc\nhalf=12abc\nchunk=2147483648\nflag=TRUE\nbadflag=maybe\nreal=45.5\n"
      "empty=\n"));
  // Set directly because load would drop the blanks before the value, and the trimming below needs
  // them.
  p.setProperty("name", "  eth0 ");
  FormatPropertiesHelper h(p);
  // The reads happen while the table is built; the loop only compares. "over" is 2^64, one more
  // than 64 bits hold. The last two rows pass a minimum and a maximum: a value outside them gives
  // the default 9 and is not moved to the nearer limit.
  struct Case {
    const char* what;
    uint64_t got, want;
  } u64[] = {
      {"plain", h.getUInt64("rounds", 0), 2},
      {"absent", h.getUInt64("missing", 60000), 60000},
      {"blanks around", h.getUInt64("blank", 60000), 30000},
      {"largest", h.getUInt64("big", 1), UINT64_MAX},
      {"beyond 64 bits", h.getUInt64("over", 7), 7},
      {"negative for unsigned", h.getUInt64("neg", 7), 7},
      {"word", h.getUInt64("word", 7), 7},
      {"trailing garbage", h.getUInt64("half", 7), 7},
      {"empty", h.getUInt64("empty", 7), 7},
      {"below min", h.getUInt64("rounds", 9, 3, 10), 9},
      {"above max", h.getUInt64("blank", 9, 0, 1000), 9},
  };
  for (const auto& c : u64) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(h.getInt32("chunk", 1000), 1000);  // one past INT32_MAX
  EXPECT_EQ(h.getInt32("neg", 1000), -5);
  // The value needs 64 bits; it must not be cut down to its low 32 bits.
  EXPECT_EQ(h.getUInt32("big", 3600), 3600u);
  EXPECT_DOUBLE_EQ(h.getDouble("real", -1.0), 45.5);
  EXPECT_DOUBLE_EQ(h.getDouble("word", -1.0), -1.0);
  EXPECT_TRUE(h.getBoolean("flag", false));
  // The same bad text is read with both defaults, which proves that the default comes back and not
  // a fixed false.
  EXPECT_FALSE(h.getBoolean("badflag", false));
  EXPECT_TRUE(h.getBoolean("badflag", true));
  EXPECT_EQ(h.getTrimmedString("name", "default"), "eth0");
  EXPECT_EQ(h.getTrimmedString("missing", "default"), "default");
  EXPECT_EQ(h.getString("name"), "  eth0 ");
}

// tryParse has three outcomes, so text that is no boolean can be told from false. Case and
// surrounding blanks do not matter, but the whole word must match: "truee" gives no value.
TEST(BooleanFormat, AcceptedTexts) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  } cases[] = {{"true", true}, {"TRUE", true}, {" yes ", true}, {"On", true}, {"1", true},
               {"false", false}, {"FALSE", false}, {"no", false}, {"off", false}, {"0", false},
               {"", std::nullopt}, {"2", std::nullopt}, {"truee", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(BooleanFormat::tryParse(c.text), c.want) << c.text;
  // parse has no way to report bad text and returns its second argument instead.
  EXPECT_TRUE(BooleanFormat::parse("junk", true));
  EXPECT_EQ(BooleanFormat::format(true, true), "TRUE");
  EXPECT_EQ(BooleanFormat::format(false), "false");
}

namespace {
// A global locale that writes and reads numbers the German way.
struct CommaNumpunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // Grouping is given as character values, so this is the number 3, meaning groups of three
  // digits, and not the digit '3'.
  std::string do_grouping() const override { return "\3"; }
};
}  // namespace

TEST(NumberFormat, WholeStringInTheCLocaleWhateverTheGlobalLocale) {
  // A global locale with a decimal comma must not change what parses.
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumpunct));
  // The whole text must be a finite decimal number. Blanks, "inf", "nan" and hexadecimal, which
  // strtod would take, are refused, and so is 1e400, which is beyond the range of a double.
  struct Case {
    const char* text;
    bool ok;
    double want;
  } doubles[] = {{"45.5", true, 45.5}, {"-1", true, -1.0}, {"+2.5e3", true, 2500.0},
                 {"45,5", false, 0}, {" 1", false, 0}, {"1 ", false, 0}, {"", false, 0},
                 {"inf", false, 0}, {"nan", false, 0}, {"0x10", false, 0}, {"1e400", false, 0},
                 {"-", false, 0}, {"+-1", false, 0}, {".5", true, 0.5}};
  for (const auto& c : doubles) {
    double v = 0;
    EXPECT_EQ(NumberFormat::parse(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.want) << c.text;
    }
  }
  // The first two rows are the limits of int32_t and the third is one past the upper limit.
  // Leading zeros stay decimal, and neither a fraction nor a thousands separator is taken.
  struct ICase {
    const char* text;
    std::optional<int32_t> want;
  } ints[] = {{"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}, {"2147483648", std::nullopt},
              {"+7", 7}, {"007", 7}, {"7.0", std::nullopt}, {"1,000", std::nullopt},
              {"", std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(NumberFormat::parse<int32_t>(c.text), c.want) << c.text;
  // Output must ignore the global locale as well: a stream using it would write dots between the
  // digit groups, and 45,5 for the last value.
  EXPECT_EQ(NumberFormat::format(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(NumberFormat::format(-42), "-42");
  EXPECT_EQ(NumberFormat::format(45.5), "45.5");
  std::locale::global(previous);
}

// Bad input is replaced by U+FFFD, one for each longest piece that could have begun a valid
// character. E6 9D is a proper start cut short and gives one mark. In E0 80 AF the 80 may not
// follow E0, so each of the three bytes gets its own.
TEST(StringFormat, Utf8DecodeKeepsValidTextAndReplacesBadSequences) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    // Strings rather than char pointers, so that the row with a NUL inside keeps its full length
    // of 3.
    std::string in, want;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80", "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80"},
      {"caf\xE9", "caf" + R},                         // Latin-1 byte
      {"\x80x", R + "x"},                              // stray continuation
      {"\xC0\xAF", R + R},                             // overlong '/'
      {"\xE0\x80\xAF", R + R + R},                     // overlong three-byte
      {"\xED\xA0\x80", R + R + R},                     // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},             // above U+10FFFF
      {"\xE6\x9D", R},                                 // truncated at the end
      {"\xE6\x9Dx", R + "x"},                          // truncated in the middle
      {"\xF0\x9F\x98", R},                             // truncated four-byte
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringFormat::utf8_decode(c.in), c.want);
    // Decoding leaves exactly the valid texts unchanged, so comparing input and expected output
    // also gives the expected validity.
    EXPECT_EQ(StringFormat::isValidUtf8(c.in), c.in == c.want);
  }
  EXPECT_EQ(StringFormat::trim(" \t host.example \r\n"), "host.example");
  EXPECT_EQ(StringFormat::format("%s-%d", "a", 7), "a-7");
  // A long result must come back whole and not be cut to the size of a fixed buffer.
  EXPECT_EQ(StringFormat::format("%s", std::string(1000, 'x').c_str()).size(), 1000u);
}

namespace {
// The handler is a plain function pointer and can capture nothing, so it records its calls in
// globals.
int g_assertCalls = 0;
std::string g_lastAssert;
void countingHandler(const char* expr, const char* msg, const char* fn, const char* file, int line) {
  ++g_assertCalls;
  // A null function name becomes empty text, because building a std::string from a null pointer is
  // undefined.
  g_lastAssert = std::string(expr) + "|" + msg + "|" + (fn ? fn : "") + "|" + file + "|" +
                 std::to_string(line);
}
}  // namespace

TEST(Assert, ReturnsAndCallsTheReplaceableHandler) {
  // The handler applies to the whole process, so the former one is kept and put back at the end.
  auto previous = tarnwick::base::setAssertHandler(&countingHandler);
  g_assertCalls = 0;
  tarnwick::base::tarnwickassert("m_eventHandler", "WexoKit Event Handler is not allocated!",
                                 "void f()", "f.cpp", 12);
  EXPECT_EQ(g_lastAssert, "m_eventHandler|WexoKit Event Handler is not allocated!|void f()|f.cpp|12");
  int evaluated = 0;
  TARNWICK_ASSERT(++evaluated == 1, "holds");  // true: no call, evaluated once
  // This is the second recorded call: the direct call above was the first, and the true condition
  // between them made none. Failing must not end the program, since the lines below still have to
  // run.
  TARNWICK_ASSERT(evaluated == 2, "broken");
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(g_assertCalls, 2);
  // Only the expression and message are compared; the function, file and line after them depend on
  // where the macro stands.
  EXPECT_NE(g_lastAssert.find("evaluated == 2|broken|"), std::string::npos);
  tarnwick::base::setAssertHandler(previous);
}

TEST(Exception, CarriesTypeMessageAndOrigin) {
  try {
    TARNWICK_THROW(tarnwick::base::NumberFormatException, "not a number: x");
  } catch (const tarnwick::base::IllegalArgumentException& e) {  // caught through its base
    EXPECT_EQ(e.getType(), "NumberFormatException");
    EXPECT_EQ(e.what(false), "not a number: x");
    EXPECT_NE(e.what(true).find("NumberFormatException: not a number: x ["), std::string::npos);
    EXPECT_GT(e.getLine(), 0);
    EXPECT_NE(e.getFile().find("settings_test.cpp"), std::string::npos);
  }
  // Built without the macro, so there is no origin and what(true) adds no bracket.
  Exception plain("BoxException", "auth error");
  EXPECT_EQ(plain.what(true), "BoxException: auth error");
  tarnwick::base::SystemException se("open", ENOENT);
  // The text after the prefix comes from the system and can vary, so only the prefix is checked.
  EXPECT_NE(se.what(false).find("open: "), std::string::npos);
  EXPECT_EQ(se.getErrorCode(), ENOENT);
}

namespace {
struct Counted : tarnwick::base::ref_counted_object {
  // The counter lives outside the object, since it must be readable after the object is gone.
  explicit Counted(int* d) : deaths(d) {}
  ~Counted() override { ++*deaths; }
  int* deaths;
};
}  // namespace

TEST(RefCounted, LastIntrusiveReferenceDeletes) {
  int deaths = 0;
  {
    boost::intrusive_ptr<Counted> a(new Counted(&deaths));
    std::vector<boost::intrusive_ptr<Counted>> copies(100, a);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([a] {
        for (int i = 0; i < 1000; ++i) boost::intrusive_ptr<Counted> c(a);
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(a->use_count(), 101);
    // a still holds the object, so dropping the 100 copies must not delete it; leaving the block
    // does.
    copies.clear();
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1);
}

TEST(Logging, OffUntilEnabledAndMessagesAreData) {
  std::vector<std::string> lines;
  // The sink refers to the local vector, so the former sink must be back before the test returns.
  auto previous = LogManager::setSink([&](const std::string& l) { lines.push_back(l); });
  auto logger = Logger::getLogger("tarnwick.wexo.kit");
  logger->info("before any configuration");
  EXPECT_TRUE(lines.empty());

  Properties off;
  off.setProperty("tarnwick.wexo.logging.enabled", "FALSE");
  off.setProperty(".level", "OFF");
  LogManager::setConfiguration(off);
  logger->error("still off");
  EXPECT_TRUE(lines.empty());

  Properties on;  // no level given: Info
  on.setProperty("tarnwick.util.logging.config.type", "direct");
  // With a configuration but no level, Info applies: the debug line is dropped and two lines
  // remain.
  LogManager::setConfiguration(on);
  LogManager::resyncConfiguration();
  logger->debug("below the level");
  logger->info("Wexo Kit creating on: %s", "eth0");
  // logText takes finished text: the percent signs must come out as they are, with no argument
  // looked up for them.
  logger->logText(Logger::Level::Info, "void f()", "100%s literal %n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("INFO [tarnwick.wexo.kit] Wexo Kit creating on: eth0\n"), std::string::npos);
  EXPECT_NE(lines[1].find("void f(): 100%s literal %n\n"), std::string::npos);

  // Per-logger levels by dotted prefix; a new logger picks up the configuration.
  Properties levels;
  // The bare ".level" is the fallback, and the longer prefix wins over it. tarnwick.wexo.kit
  // existed before this configuration and tarnwick.wexo.new is created after it, yet both get
  // debug; tarnwick.other falls back to ERROR.
  levels.setProperty(".level", "ERROR");
  levels.setProperty("tarnwick.wexo.level", "debug");
  LogManager::setConfiguration(levels);
  EXPECT_TRUE(logger->isDebugEnabled());
  EXPECT_FALSE(Logger::getLogger("tarnwick.other")->isInfoEnabled());
  EXPECT_TRUE(Logger::getLogger("tarnwick.wexo.new")->isDebugEnabled());

  // A "file" configuration is read from its file, and read again on resync.
  std::string path =
      ::testing::TempDir() + "tarnwick-logging-" + std::to_string(getpid()) + ".properties";
  // A failed ASSERT leaves only this lambda. The file is closed before it returns, so the text is
  // on disk when the configuration is read.
  auto writeLevel = [&](const char* level) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fprintf(f, ".level=%s\r\n", level);
    std::fclose(f);
  };
  writeLevel("TRACE");
  Properties fromFile;
  fromFile.setProperty("tarnwick.util.logging.config.type", "file");
  fromFile.setProperty("tarnwick.util.logging.config.file", path);
  LogManager::setConfiguration(fromFile);
  EXPECT_TRUE(Logger::getLogger("tarnwick.other")->isTraceEnabled());
  // The file changes while the configuration object stays the same, so the new level can only come
  // from reading the file again on resync.
  writeLevel("OFF");
  LogManager::resyncConfiguration();
  EXPECT_FALSE(Logger::getLogger("tarnwick.other")->isEnabled(Logger::Level::Error));
  std::remove(path.c_str());

  // Logging goes back to off before the sink is restored, so later tests write no log lines.
  LogManager::setConfiguration(off);
  LogManager::setSink(previous);
}

TEST(CommandExecutor, CapturesStandardOutputAndStatus) {
  CommandInfo info;
  // The doubled backslashes reach the shell's printf as \r and \n, so the output has real CRLF
  // line ends, which must not be converted. A non-zero exit status is still a successful run: true
  // means the command could be run.
  ASSERT_TRUE(CommandExecutor::run_exe("printf 'SERVICE_NAME: npf\\r\\nSTATE: 4\\r\\n'; exit 3", info));
  EXPECT_EQ(info.getOutput(), "SERVICE_NAME: npf\r\nSTATE: 4\r\n");
  EXPECT_EQ(info.getExitCode(), 3);
  // The limit of 100 cuts what is kept, not the command, whose own status is still 0. Reusing info
  // shows that output and exit code of the earlier run are replaced.
  ASSERT_TRUE(CommandExecutor::run_exe("head -c 5000 /dev/zero", info, 100));
  EXPECT_EQ(info.getOutput().size(), 100u);
  EXPECT_TRUE(info.isTruncated());
  EXPECT_EQ(info.getExitCode(), 0);
}

// Holds on Linux only; on another platform the first three checks fail.
TEST(System, PlatformAndInfo) {
  EXPECT_TRUE(System::isLinux());
  EXPECT_FALSE(System::isWindows());
  EXPECT_FALSE(System::isMac());
  auto info = System::getInfoPlatform();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->osName.empty());
  EXPECT_EQ(info, System::getInfoPlatform());
}
