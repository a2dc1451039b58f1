// A GoogleTest fixture over a HostPair: skipped where namespaces can't be made,
// torn down after every case.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "peers.h"

namespace kvrtest {

class HostPairTest : public ::testing::Test {
 protected:
  HostPairTest(std::string peerCidr, std::string probeCidr)
      : peerCidr_(std::move(peerCidr)), probeCidr_(std::move(probeCidr)) {}

  void SetUp() override {
    KVR_REQUIRE_NETNS();
    hosts_ = std::make_unique<HostPair>(peerCidr_, probeCidr_);
    dir_ = hosts_->dir();
    peer_ = &hosts_->peer();
    probe_ = &hosts_->probe();
  }
  void TearDown() override { hosts_.reset(); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A daemon's log or another file of the pair's directory.
  std::string log(const std::string& name) const { return readFile(path(name)); }

  std::string dir_;
  NetNs* peer_ = nullptr;
  NetNs* probe_ = nullptr;

 private:
  std::string peerCidr_, probeCidr_;
  std::unique_ptr<HostPair> hosts_;
};

}  // namespace kvrtest
