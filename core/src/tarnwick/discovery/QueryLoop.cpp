/*
 * Serves many query sessions on the calling thread, over one UDP socket per address family.
 * Sessions from the take hook queue in m_waiting and move to m_active as slots come free; their
 * sent queries are kept in m_flights under the masked transaction id. Each round waits for
 * datagrams, hands answers to the session that owns the id, then resends or drops overdue queries.
 * An Active's inFlight must equal the number of flights that point to it, because reaching zero is
 * what moves a session on or ends it.
 */
#include "tarnwick/discovery/QueryLoop.h"

#include <poll.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>

#include "tarnwick/discovery/wire/exchange.h"

namespace tarnwick::discovery {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(50);

struct Active {
  std::unique_ptr<QuerySession> session;
  net::InetAddressPtr peer;
  std::string peerText;
  Clock::time_point end;
  unsigned inFlight = 0;
};

struct Flight {
  // Points into m_active, whose std::map nodes stay put when others come and go; forget() must
  // remove the flights before their owner is erased.
  Active* owner;
  Query query;
  Clock::time_point next;  // when it is sent again (or given up)
  unsigned sent = 0;
};

class Loop : public QueryIds {
 public:
  Loop(const QueryLoopHooks& h, const QueryLoopOptions& o) : m_hooks(h), m_options(o) {
    std::random_device rd;
    m_nextId = rd() & m_options.idMask;
  }

  uint32_t next() override {
    for (uint32_t tries = 0; tries <= m_options.idMask; ++tries) {
      const uint32_t id = m_nextId;
      // The step wraps by the mask, 0xFFFF to 0, so idMask must be a run of low one bits. An id
      // enters m_flights only when its query is sent; until then the advancing counter keeps it
      // from being handed out again.
      m_nextId = (m_nextId + 1) & m_options.idMask;
      if (!m_flights.count(id)) return id;
    }
    return m_nextId;  // every id is in flight: cannot happen with the session cap
  }

  void run() {
    while (!m_hooks.stopped()) {
      // take() may block only if nothing is active or waiting, as resends and time limits would
      // otherwise be held up.
      auto fresh = m_hooks.take(m_active.empty() && m_waiting.empty());
      for (auto& s : fresh)
        if (s && s->peer()) m_waiting.push_back(std::move(s));
      if (m_hooks.stopped()) break;
      while (m_active.size() < m_options.maxSessions && !m_waiting.empty()) {
        auto s = std::move(m_waiting.front());
        m_waiting.pop_front();
        begin(std::move(s));
      }
      // Sessions that could send nothing have already ended in begin(), so this can be empty while
      // others still wait for a slot.
      if (m_active.empty()) continue;
      wait();
      receive();
      expire();
    }
    // Cut short: what the sessions learnt so far still counts.
    while (!m_active.empty()) end(m_active.begin()->first);
  }

 private:
  wire::UdpSocket* socketFor(const net::InetAddress& peer) {
    // Each socket is opened by the first query for its family, so a run with IPv4 peers alone
    // never needs an IPv6 socket.
    auto& s = peer.getFamily() == net::InetAddress::IPv4 ? m_v4 : m_v6;
    if (!s.isOpen() && !s.open(peer.getFamily() == net::InetAddress::IPv4 ? "0.0.0.0" : "::")) return nullptr;
    return &s;
  }

  void begin(std::unique_ptr<QuerySession> s) {
    QuerySession* key = s.get();
    Active& a = m_active[key];
    a.session = std::move(s);
    if (!launch(a, a.session->start(*this))) end(key);
  }

  // Sends queries to the session's peer, which has the whole session limit.
  // When none could be sent the session may turn to its next peer. False when
  // nothing is left in flight.
  bool launch(Active& a, std::vector<Query> queries) {
    while (!queries.empty()) {
      a.peer = a.session->peer();
      if (!a.peer) return false;
      a.peerText = a.peer->toString();
      a.end = Clock::now() + m_options.sessionLimit;
      send(a, std::move(queries));
      if (a.inFlight > 0) return true;
      queries = a.session->unanswered(*this);
    }
    return false;
  }

  // The session's queries in flight went unanswered: it asks its next peer, or ends.
  void unanswered(QuerySession* key) {
    auto it = m_active.find(key);
    if (it == m_active.end()) return;
    Active& a = it->second;
    // launch() takes a count above zero as proof that a new query went out, so the old peer's
    // count has to be cleared first.
    forget(a);
    if (!launch(a, a.session->unanswered(*this))) end(key);
  }

  void forget(Active& a) {
    std::erase_if(m_flights, [&](const auto& f) { return f.second.owner == &a; });
    a.inFlight = 0;
  }

  void send(Active& a, std::vector<Query> queries) {
    wire::UdpSocket* sock = socketFor(*a.peer);
    for (auto& q : queries) {
      // A query whose first send fails is not tracked or retried.
      if (!sock || !sock->sendTo(a.peerText, a.session->port(), q.data)) continue;
      const uint32_t id = q.id & m_options.idMask;
      if (m_flights.count(id)) continue;  // a session reused an id in flight: not ours to track
      m_flights[id] = Flight{&a, std::move(q), Clock::now() + m_options.resend, 1};
      ++a.inFlight;
    }
  }

  void end(QuerySession* key) {
    auto it = m_active.find(key);
    if (it == m_active.end()) return;
    // Done before the hook and the erase, so that no flight is left pointing to a destroyed owner.
    forget(it->second);
    m_hooks.finished(*it->second.session);
    m_active.erase(it);
  }

  void wait() {
    // Sleeps until the nearest resend, 50 ms at most: a flight due in 20 ms shortens the wait to
    // about that. Session limits are not considered here, so one may be noticed up to a slice
    // late.
    Clock::time_point until = Clock::now() + kSlice;
    for (const auto& [id, f] : m_flights) until = std::min(until, f.next);
    pollfd fds[2];
    nfds_t n = 0;
    for (auto* s : {&m_v4, &m_v6})
      if (s->isOpen()) fds[n++] = pollfd{s->fd(), POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // An overdue time is clamped to 0, since a negative timeout would make poll() block without
    // limit.
    if (n) ::poll(fds, n, int(std::clamp<long long>(ms, 0, kSlice.count())));
  }

  void receive() {
    for (auto* s : {&m_v4, &m_v6}) {
      if (!s->isOpen()) continue;
      // A bounded drain so that a flood can't keep the loop from its timers.
      for (int i = 0; i < 512; ++i) {
        auto d = s->receive(Clock::now());
        if (!d) break;
        dispatch(*d);
      }
    }
  }

  void dispatch(const wire::Datagram& d) {
    const auto id = m_hooks.idOf(d.data.data(), d.data.size());
    if (!id) return;
    auto it = m_flights.find(*id & m_options.idMask);
    if (it == m_flights.end()) return;
    Active& a = *it->second.owner;
    const auto from = net::InetAddress::parse(d.fromAddress);
    // Compared with the peer the queries were sent to, so a matching id from another address or
    // port is ignored.
    if (!from || !from->equals(*a.peer) || d.fromPort != a.session->port()) return;
    std::vector<Query> more;
    if (!a.session->answer(it->second.query.id, d.data.data(), d.data.size(), *this, more)) return;
    // Erased only after answer(), so that ids drawn there for follow-ups differ from this one. The
    // count is tested after the follow-ups are sent, which lets them keep the session open.
    m_flights.erase(it);
    --a.inFlight;
    send(a, std::move(more));
    if (a.inFlight == 0) end(a.session.get());
  }

  void expire() {
    const auto now = Clock::now();
    std::vector<QuerySession*> done;
    for (auto it = m_flights.begin(); it != m_flights.end();) {
      Flight& f = it->second;
      if (f.next > now) {
        ++it;
        continue;
      }
      wire::UdpSocket* sock = socketFor(*f.owner->peer);
      // The first send counts as 1. With 2 sends and a resend time of 500 ms, a query goes out at
      // 0 and about 500 ms and is given up at about 1000 ms. A failed resend gives it up at once.
      if (f.sent < m_options.sends && sock && sock->sendTo(f.owner->peerText, f.owner->session->port(), f.query.data)) {
        ++f.sent;
        f.next = now + m_options.resend;
        ++it;
        continue;
      }
      if (--f.owner->inFlight == 0) done.push_back(f.owner->session.get());
      it = m_flights.erase(it);
    }
    for (auto& [key, a] : m_active)
      if (a.end <= now && a.inFlight > 0) done.push_back(key);  // those without any are listed already
    // Handled after both loops, because unanswered() changes the two maps they iterate over.
    for (auto* key : done) unanswered(key);
  }

  // Held by reference, so the caller's hooks and options must outlive the loop.
  const QueryLoopHooks& m_hooks;
  const QueryLoopOptions& m_options;
  wire::UdpSocket m_v4, m_v6;
  std::map<QuerySession*, Active> m_active;
  std::deque<std::unique_ptr<QuerySession>> m_waiting;
  std::map<uint32_t, Flight> m_flights;
  uint32_t m_nextId = 0;
};

}  // namespace

void runQueryLoop(const QueryLoopHooks& hooks, const QueryLoopOptions& options) { Loop(hooks, options).run(); }

}  // namespace tarnwick::discovery
