// The worker of the resolvers that ask single addresses over UDP (NetBIOS,
// SNMP, reverse DNS, mDNS). One thread and one socket per address family serve
// every address at once: each address gets a session that sends its queries,
// is handed the answers that carry its transaction ids from its own peer, and
// may ask follow-up questions. A query unanswered after `resend` is sent again,
// up to `sends` times. A session whose queries went unanswered (their sends
// ran out, or its time limit passed) may turn to another peer; otherwise, as
// when none of its queries is left in flight, it ends and stores what it
// learnt. Nothing waits longer than 50 ms without looking at the stop request.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tarnwick/discovery/wire/bytes.h"
#include "tarnwick/net/InetAddress.h"

namespace tarnwick::discovery {

struct Query {
  uint32_t id = 0;  // the transaction id the answer carries
  wire::Bytes data;
};

// Transaction ids that no query in flight uses.
class QueryIds {
 public:
  virtual ~QueryIds() = default;
  virtual uint32_t next() = 0;
};

class QuerySession {
 public:
  explicit QuerySession(net::InetAddressPtr address) : m_address(std::move(address)) {}
  virtual ~QuerySession() = default;
  QuerySession(const QuerySession&) = delete;
  QuerySession& operator=(const QuerySession&) = delete;

  // The address asked about.
  const net::InetAddressPtr& address() const { return m_address; }
  // Where the queries go and where answers must come from: the address itself
  // unless a session says otherwise (a name server).
  virtual net::InetAddressPtr peer() const { return m_address; }
  virtual uint16_t port() const = 0;
  // The opening queries.
  virtual std::vector<Query> start(QueryIds& ids) = 0;
  // A datagram that carries the id of the query `id` and comes from the peer.
  // False when it is no valid answer (malformed, or of another kind): it is
  // dropped and the query keeps waiting for its real answer. True when it
  // answers the query; further questions go into followUps.
  virtual bool answer(uint32_t id, const uint8_t* data, size_t size, QueryIds& ids,
                      std::vector<Query>& followUps) = 0;
  // The queries in flight went unanswered: their sends ran out, the session's
  // time is up, or none of them could be sent. The session may turn to another
  // peer (peer() names it from then on) and return the queries to ask it; the
  // loop forgets the old peer's queries, so a late answer from it is dropped.
  // None ends the session. A session turns to each of its peers once at most.
  virtual std::vector<Query> unanswered(QueryIds& /*ids*/) { return {}; }

 private:
  net::InetAddressPtr m_address;
};

struct QueryLoopOptions {
  std::chrono::milliseconds resend{500};
  unsigned sends = 2;                            // times one query is sent at most
  // One peer of a session at most: each peer a session turns to has it anew,
  // so a session takes its number of peers times this at most.
  std::chrono::milliseconds sessionLimit{3000};
  size_t maxSessions = 256;                      // sessions in flight; the others wait
  uint32_t idMask = 0xFFFF;                      // transaction ids are this wide
};

struct QueryLoopHooks {
  // New sessions. With `idle` set the loop has nothing in flight, and take
  // waits until there is work or the stop is requested.
  std::function<std::vector<std::unique_ptr<QuerySession>>(bool idle)> take;
  std::function<bool()> stopped;
  // The transaction id of a datagram; empty when it is none of ours.
  std::function<std::optional<uint32_t>(const uint8_t* data, size_t size)> idOf;
  // A session has ended (also those cut short by the stop).
  std::function<void(QuerySession&)> finished;
};

// The 16-bit transaction id at the start of a message of at least minSize
// bytes (DNS, NetBIOS).
inline std::optional<uint32_t> leadingId16(const uint8_t* data, size_t size, size_t minSize) {
  if (size < minSize || size < 2) return std::nullopt;
  return uint32_t(data[0]) << 8 | data[1];
}

// Runs until hooks.stopped() is true.
void runQueryLoop(const QueryLoopHooks& hooks, const QueryLoopOptions& options);

}  // namespace tarnwick::discovery
