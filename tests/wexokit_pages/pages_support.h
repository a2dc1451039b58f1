// Shared by the page tests: the pages a processor wrote, golden files, and
// python3's json module as an independent reader.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "tarnwick/rawdata/WriteBuffer.h"
#include "tarnwick/wexo/kit/RoundEvents.h"

namespace kittest {

inline std::vector<std::string> pagesIn(tarnwick::rawdata::OutputBuffer& out) {
  std::vector<std::string> pages;
  tarnwick::wexo::kit::forEachPage(out.getWriteBuffer().toReadBuffer(),
                                   [&](const std::string& p) { pages.push_back(p); });
  return pages;
}

// The golden text of that name; with KVR_UPDATE_GOLDEN set, the actual text
// is written as the new golden instead (to be reviewed before committing).
inline void expectGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(PAGES_GOLDEN_DIR) + "/" + name;
  if (std::getenv("KVR_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

// One summary line per text from check_pages.py, with the digest of the
// page's bytes when withDigest; a page it cannot read fails the test.
inline std::vector<std::string> pythonSummary(const std::vector<std::string>& texts, bool withDigest = false) {
  char dir[] = "/tmp/kvr-pages-XXXXXX";
  if (!mkdtemp(dir)) {
    ADD_FAILURE() << "mkdtemp";
    return {};
  }
  std::string args;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string file = std::string(dir) + "/page" + std::to_string(i) + ".json";
    std::ofstream(file, std::ios::binary) << texts[i];
    args += " " + file;
  }
  std::string out;
  int rc = kvrtest::sh(std::string("python3 ") + PAGES_CHECK_SCRIPT + args, &out);
  kvrtest::sh(std::string("rm -rf ") + dir);
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> lines;
  std::istringstream s(out);
  for (std::string line; std::getline(s, line);) {
    if (!withDigest) line = line.substr(0, line.find(" sha256="));
    lines.push_back(line);
  }
  return lines;
}

}  // namespace kittest
