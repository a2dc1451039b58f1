// A live libpcap capture on an interface of the calling process's network
// namespace, read frame by frame with a deadline.
#pragma once
#include <pcap/pcap.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace wirepeer {

class Capture {
 public:
  Capture() = default;
  ~Capture() {
    if (p_) pcap_close(p_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool open(const std::string& iface, const std::string& filter, std::string& error) {
    char err[PCAP_ERRBUF_SIZE] = "";
    p_ = pcap_create(iface.c_str(), err);
    if (!p_) {
      error = err;
      return false;
    }
    pcap_set_snaplen(p_, 65535);
    pcap_set_timeout(p_, 50);
    pcap_set_immediate_mode(p_, 1);
    if (pcap_activate(p_) < 0) {
      error = pcap_geterr(p_);
      return false;
    }
    bpf_program prog;
    if (pcap_compile(p_, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      error = pcap_geterr(p_);
      return false;
    }
    const int rc = pcap_setfilter(p_, &prog);
    pcap_freecode(&prog);
    if (rc != 0) {
      error = pcap_geterr(p_);
      return false;
    }
    // Reads never block: next() waits on the descriptor with its own deadline,
    // so a capture that sees no frame at all still ends on time.
    if (pcap_setnonblock(p_, 1, err) != 0 || pcap_get_selectable_fd(p_) < 0) {
      error = err[0] ? err : "no selectable descriptor";
      return false;
    }
    return true;
  }

  // The next frame, or nothing once the deadline has passed.
  std::optional<std::vector<uint8_t>> next(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      pcap_pkthdr* h;
      const u_char* data;
      const int rc = pcap_next_ex(p_, &h, &data);
      if (rc == 1) return std::vector<uint8_t>(data, data + h->caplen);
      if (rc < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{pcap_get_selectable_fd(p_), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
  }

 private:
  pcap_t* p_ = nullptr;
};

}  // namespace wirepeer
