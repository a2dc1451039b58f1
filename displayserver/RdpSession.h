// The RDP client session as the server object uses it. InterimRdpSession is
// the stand-in used until the RDP client exists: it behaves as a session whose
// RDP libraries are missing (the connection fails without an error code, so
// the server starts and its main loop ends at the first pass).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

class RdpSession {
 public:
  virtual ~RdpSession() = default;
  // 0 when connected, else the session's last error code.
  virtual std::int32_t connect(const std::string& host, std::int32_t port, const std::string& user,
                               const std::string& domain, const std::string& password, std::int32_t width,
                               std::int32_t height) = 0;
  virtual bool ended() const = 0;
  virtual std::int32_t lastError() const = 0;
  virtual void stop() = 0;
};

class InterimRdpSession final : public RdpSession {
 public:
  std::int32_t connect(const std::string&, std::int32_t, const std::string&, const std::string&, const std::string&,
                       std::int32_t width, std::int32_t height) override;
  bool ended() const override { return ended_.load(); }
  std::int32_t lastError() const override { return 0; }
  void stop() override { ended_ = true; }
  std::int32_t requestedWidth() const { return width_; }
  std::int32_t requestedHeight() const { return height_; }

 private:
  std::atomic<bool> ended_{false};
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
};
