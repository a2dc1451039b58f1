#include "rfbregion.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <new>

#include "rfbprimitives.h"

// How the two-operand operations keep a chain canonical: they change dest in
// place while walking both chains in order, and a span is merged with its
// predecessor as soon as it is final, that is once no later span of src can
// touch it any more. Every span before the walk's position is then final and
// merged with its neighbours; the first span after the last change is merged
// backward when the walk ends. Removing a span only ever opens a gap, so it
// never creates a pair of touching neighbours.

namespace {

// Spans and chains come and go for every rectangle that is marked, so each
// thread keeps a bounded stock of freed blocks for reuse instead of going
// back to the allocator each time. The sanitizer build allocates every block
// afresh, so that it sees every use after free.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuseBlocks = false;
#else
constexpr bool kReuseBlocks = true;
#endif

template <typename Block>
class BlockStock {
 public:
  Block* take() {
    if (kReuseBlocks && head_) {
      Link* l = head_;
      head_ = l->next;
      --count_;
      return reinterpret_cast<Block*>(l);
    }
    return static_cast<Block*>(::operator new(sizeof(Block)));
  }
  void give(Block* b) {
    if (kReuseBlocks && !closed_ && count_ < kLimit) {
      head_ = new (b) Link{head_};
      ++count_;
      return;
    }
    ::operator delete(b);
  }
  // At thread exit: release the stock; later frees go straight back.
  void close() {
    closed_ = true;
    while (head_) {
      Link* l = head_;
      head_ = l->next;
      ::operator delete(l);
    }
    count_ = 0;
  }

 private:
  struct Link {
    Link* next;
  };
  static_assert(sizeof(Block) >= sizeof(Link));
  static constexpr int kLimit = 4096;  // at most 128 KiB of spans or 256 KiB of chains a thread
  Link* head_ = nullptr;
  int count_ = 0;
  bool closed_ = false;
};

// Trivially destructible, so they stay usable while other thread-local
// objects are destroyed; the closer empties them at thread exit.
thread_local BlockStock<sraSpanNode> t_nodes;
thread_local BlockStock<sraSpanChain> t_chains;
struct StockCloser {
  ~StockCloser() {
    t_nodes.close();
    t_chains.close();
  }
};
thread_local StockCloser t_closer;

sraSpanNode* allocNode(std::int32_t start, std::int32_t end, sraSpanChain* sub) {
  (void)&t_closer;  // odr-use, so the closer exists on every thread that allocates
  return new (t_nodes.take()) sraSpanNode{nullptr, nullptr, start, end, sub};
}
void freeNodeBlock(sraSpanNode* node) { t_nodes.give(node); }

// The library's own log, stamped and serialised with every other line.
void writeToLibraryLog(const char* line) { rfbWriteLog("%s", line); }

std::atomic<sraLogSink> g_logSink{&writeToLibraryLog};

void logLine(const char* line) { g_logSink.load(std::memory_order_relaxed)(line); }

inline bool isSentinelAfter(const sraSpanNode* node) { return node->next == nullptr; }
inline bool isSentinelBefore(const sraSpanNode* node) { return node->prev == nullptr; }

void initChain(sraSpanChain* chain) {
  chain->front = {&chain->back, nullptr, 0, 0, nullptr};
  chain->back = {nullptr, &chain->front, 0, 0, nullptr};
}

// Frees every span of the chain and leaves it empty.
void clearChain(sraSpanChain* chain) {
  sraSpanNode* node = chain->front.next;
  while (node != &chain->back) {
    sraSpanNode* next = node->next;
    sraSpanNodeFree(node);
    node = next;
  }
  initChain(chain);
}

void copyChainInto(sraSpanChain* dest, const sraSpanChain* src) {
  for (const sraSpanNode* s = src->front.next; s != &src->back; s = s->next)
    sraSpanLinkBefore(&dest->back, sraSpanNodeNew(s->start, s->end, s->subspan));
}

// Unlinks and frees node; returns the span that followed it.
sraSpanNode* removeNode(sraSpanNode* node) {
  sraSpanNode* next = node->next;
  sraSpanUnlink(node);
  sraSpanNodeFree(node);
  return next;
}

// Checks the pairing of two chains of one level; two nulls are fine.
// Returns false (after logging for a mismatch) when the operation must not go on.
bool bothPresent(const sraSpanChain* a, const sraSpanChain* b, const char* mismatchLine) {
  if (a != nullptr && b != nullptr) return true;
  if (a != b) logLine(mismatchLine);
  return false;
}

// The first span of the chain that ends after pos (the back sentinel when
// none does). Spans that end at or before pos take no part in an operation
// whose src starts at pos, so the walks start here; the search runs from the
// end of the chain that is nearer pos, which halves the walk on average.
sraSpanNode* firstEndingAfter(sraSpanChain* chain, std::int32_t pos) {
  sraSpanNode* first = chain->front.next;
  sraSpanNode* last = chain->back.prev;
  if (first == &chain->back || last->end <= pos) return &chain->back;
  if (std::int64_t{pos} - first->start <= std::int64_t{last->end} - pos) {
    while (first->end <= pos) first = first->next;
    return first;
  }
  while (!isSentinelBefore(last->prev) && last->prev->end > pos) last = last->prev;
  return last;
}

inline std::int32_t saturatingAdd(std::int32_t v, std::int32_t d) {
  const std::int64_t r = std::int64_t{v} + d;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Shifts every span of the chain by delta. Saturation keeps the order of the
// spans; a span squeezed to nothing at a limit is dropped, and so is a band
// whose spans all went.
void shiftChain(sraSpanChain* chain, std::int32_t delta, std::int32_t subDelta) {
  sraSpanNode* node = chain->front.next;
  while (node != &chain->back) {
    node->start = saturatingAdd(node->start, delta);
    node->end = saturatingAdd(node->end, delta);
    if (node->subspan) shiftChain(node->subspan, subDelta, 0);
    if (node->start >= node->end || (node->subspan && sraSpanChainIsEmpty(node->subspan)))
      node = removeNode(node);
    else
      node = node->next;
  }
}

}  // namespace

void sraSetLogSink(sraLogSink sink) { g_logSink.store(sink ? sink : &writeToLibraryLog, std::memory_order_relaxed); }

// ---------------------------------------------------------------- spans

sraSpanNode* sraSpanNodeNew(std::int32_t start, std::int32_t end, const sraSpanChain* subspan) {
  return allocNode(start, end, sraSpanChainCopy(subspan));
}

void sraSpanNodeFree(sraSpanNode* node) {
  if (!node) return;
  sraSpanChainFree(node->subspan);
  freeNodeBlock(node);
}

sraSpanNode* sraSpanNodeCopy(const sraSpanNode* node) { return sraSpanNodeNew(node->start, node->end, node->subspan); }

void sraSpanLinkAfter(sraSpanNode* thisNode, sraSpanNode* newNode) {
  newNode->prev = thisNode;
  newNode->next = thisNode->next;
  thisNode->next->prev = newNode;
  thisNode->next = newNode;
}

void sraSpanLinkBefore(sraSpanNode* thisNode, sraSpanNode* newNode) {
  newNode->next = thisNode;
  newNode->prev = thisNode->prev;
  thisNode->prev->next = newNode;
  thisNode->prev = newNode;
}

void sraSpanUnlink(sraSpanNode* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}

void sraSpanMergeBackward(sraSpanNode* node) {
  for (sraSpanNode* p = node->prev; !isSentinelBefore(p) && p->end == node->start; p = node->prev) {
    if (!sraSpanListEqual(p->subspan, node->subspan)) break;
    node->start = p->start;
    removeNode(p);
  }
}

void sraSpanMergeForward(sraSpanNode* node) {
  for (sraSpanNode* n = node->next; !isSentinelAfter(n) && n->start == node->end; n = node->next) {
    if (!sraSpanListEqual(n->subspan, node->subspan)) break;
    node->end = n->end;
    removeNode(n);
  }
}

// ---------------------------------------------------------------- chains

sraSpanChain* sraSpanChainNew() {
  (void)&t_closer;
  auto* chain = new (t_chains.take()) sraSpanChain;
  initChain(chain);
  return chain;
}

sraSpanChain* sraSpanChainCopy(const sraSpanChain* chain) {
  if (!chain) return nullptr;
  sraSpanChain* copy = sraSpanChainNew();
  copyChainInto(copy, chain);
  return copy;
}

void sraSpanChainFree(sraSpanChain* chain) {
  if (!chain) return;
  clearChain(chain);
  t_chains.give(chain);
}

std::int32_t sraSpanChainCount(const sraSpanChain* chain) {
  std::int32_t count = 0;
  for (const sraSpanNode* s = chain->front.next; s != &chain->back; s = s->next)
    count += s->subspan ? sraSpanChainCount(s->subspan) : 1;
  return count;
}

bool sraSpanChainIsEmpty(const sraSpanChain* chain) { return chain->front.next == &chain->back; }

bool sraSpanListEqual(const sraSpanChain* a, const sraSpanChain* b) {
  if (!bothPresent(a, b, "sraSpanListEqual:incompatible spans (only one NULL!)\n")) return a == b;
  const sraSpanNode* x = a->front.next;
  const sraSpanNode* y = b->front.next;
  for (; x != &a->back && y != &b->back; x = x->next, y = y->next)
    if (x->start != y->start || x->end != y->end || !sraSpanListEqual(x->subspan, y->subspan)) return false;
  return x == &a->back && y == &b->back;
}

bool sraSpanListOr(sraSpanChain* dest, const sraSpanChain* src) {
  if (!bothPresent(dest, src, "sraSpanListOr:incompatible spans (only one NULL!)\n")) return dest == src;
  if (dest == src || sraSpanChainIsEmpty(src)) return true;
  bool changed = false;
  sraSpanNode* d = firstEndingAfter(dest, src->front.next->start);
  for (const sraSpanNode* s = src->front.next; s != &src->back; s = s->next) {
    std::int32_t a = s->start;
    const std::int32_t b = s->end;
    while (a < b) {
      if (d != &dest->back && d->end <= a) {  // d lies before the rest of s: final
        if (changed) sraSpanMergeBackward(d);
        d = d->next;
        continue;
      }
      changed = true;
      if (d == &dest->back || b <= d->start) {  // the rest of s lies in a gap of dest
        sraSpanNode* n = sraSpanNodeNew(a, b, s->subspan);
        sraSpanLinkBefore(d, n);
        sraSpanMergeBackward(n);
        break;
      }
      // Overlap: cut d down to the common part, then unite the sub-chains.
      if (a < d->start) {
        sraSpanNode* n = sraSpanNodeNew(a, d->start, s->subspan);
        sraSpanLinkBefore(d, n);
        sraSpanMergeBackward(n);
        a = d->start;
      } else if (d->start < a) {
        sraSpanNode* p = sraSpanNodeNew(d->start, a, d->subspan);
        sraSpanLinkBefore(d, p);
        sraSpanMergeBackward(p);
        d->start = a;
      }
      if (b < d->end) {
        sraSpanLinkAfter(d, sraSpanNodeNew(b, d->end, d->subspan));
        d->end = b;
      }
      sraSpanListOr(d->subspan, s->subspan);
      sraSpanMergeBackward(d);
      a = d->end;
      d = d->next;
    }
  }
  if (changed && d != &dest->back) sraSpanMergeBackward(d);
  return true;
}

bool sraSpanListAnd(sraSpanChain* dest, const sraSpanChain* src) {
  if (!bothPresent(dest, src, "sraSpanListAnd:incompatible spans (only one NULL!)\n")) return dest == src;
  if (dest == src) return !sraSpanChainIsEmpty(dest);
  // Every span that stays is cut to lie within one span of src, so it is final
  // at once and merges backward straight away.
  sraSpanNode* d = dest->front.next;
  const sraSpanNode* s = src->front.next;
  while (d != &dest->back) {
    if (s == &src->back || d->end <= s->start) {
      d = removeNode(d);
      continue;
    }
    if (s->end <= d->start) {
      s = s->next;
      continue;
    }
    if (d->start < s->start) d->start = s->start;
    if (s->end < d->end) {
      sraSpanLinkAfter(d, sraSpanNodeNew(s->end, d->end, d->subspan));
      d->end = s->end;
    }
    // x spans (no sub-chains) stay whole; a band stays when its spans meet.
    if ((d->subspan || s->subspan) && !sraSpanListAnd(d->subspan, s->subspan)) {
      d = removeNode(d);
      continue;
    }
    sraSpanMergeBackward(d);
    d = d->next;
  }
  return !sraSpanChainIsEmpty(dest);
}

bool sraSpanListSubtract(sraSpanChain* dest, const sraSpanChain* src) {
  if (!bothPresent(dest, src, "sraSpanListSubtract:incompatible spans (only one NULL!)\n")) return dest == src;
  if (dest == src) {
    clearChain(dest);
    return false;
  }
  if (sraSpanChainIsEmpty(src)) return !sraSpanChainIsEmpty(dest);
  bool changed = false;
  sraSpanNode* d = firstEndingAfter(dest, src->front.next->start);
  const sraSpanNode* s = src->front.next;
  while (d != &dest->back && s != &src->back) {
    if (s->end <= d->start) {
      s = s->next;
      continue;
    }
    if (d->end <= s->start) {  // d lies before s: final
      if (changed) sraSpanMergeBackward(d);
      d = d->next;
      continue;
    }
    changed = true;
    // Cut off the parts of d outside s; the part before is final.
    if (d->start < s->start) {
      sraSpanNode* p = sraSpanNodeNew(d->start, s->start, d->subspan);
      sraSpanLinkBefore(d, p);
      sraSpanMergeBackward(p);
      d->start = s->start;
    }
    if (s->end < d->end) {
      sraSpanLinkAfter(d, sraSpanNodeNew(s->end, d->end, d->subspan));
      d->end = s->end;
    }
    // An x span inside s goes whole; a band goes when no span of it is left.
    if ((!d->subspan && !s->subspan) || !sraSpanListSubtract(d->subspan, s->subspan)) {
      d = removeNode(d);
      continue;
    }
    sraSpanMergeBackward(d);
    d = d->next;
  }
  if (changed && d != &dest->back) sraSpanMergeBackward(d);
  return !sraSpanChainIsEmpty(dest);
}

// ---------------------------------------------------------------- regions

sraRgn* sraRgnNewEmpty() {
  auto* region = new sraRgn;
  initChain(region);
  return region;
}

sraRgn* sraRgnNewRect(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
  sraRgn* region = sraRgnNewEmpty();
  if (x1 >= x2 || y1 >= y2) return region;
  sraSpanNode* band = allocNode(y1, y2, sraSpanChainNew());
  sraSpanLinkBefore(&band->subspan->back, allocNode(x1, x2, nullptr));
  sraSpanLinkBefore(&region->back, band);
  return region;
}

sraRgn* sraRgnClone(const sraRgn* region) {
  sraRgn* copy = sraRgnNewEmpty();
  copyChainInto(copy, region);
  return copy;
}

void sraRgnFree(sraRgn* region) {
  if (!region) return;
  clearChain(region);
  delete region;
}

void sraRgnClear(sraRgn* region) { clearChain(region); }

bool sraRgnIntersect(sraRgn* dest, const sraRgn* src) { return sraSpanListAnd(dest, src); }

void sraRgnUnite(sraRgn* dest, const sraRgn* src) { sraSpanListOr(dest, src); }

bool sraRgnRemove(sraRgn* dest, const sraRgn* src) { return sraSpanListSubtract(dest, src); }

void sraRgnShift(sraRgn* region, std::int32_t dx, std::int32_t dy) { shiftChain(region, dy, dx); }

sraRgn* sraRgnBounds(const sraRgn* region) {
  if (sraRgnIsEmpty(region)) return sraRgnNewEmpty();
  std::int32_t x1 = std::numeric_limits<std::int32_t>::max();
  std::int32_t x2 = std::numeric_limits<std::int32_t>::min();
  for (const sraSpanNode* band = region->front.next; band != &region->back; band = band->next) {
    x1 = std::min(x1, band->subspan->front.next->start);
    x2 = std::max(x2, band->subspan->back.prev->end);
  }
  return sraRgnNewRect(x1, region->front.next->start, x2, region->back.prev->end);
}

std::int32_t sraRgnRectCount(const sraRgn* region) { return sraSpanChainCount(region); }

bool sraRgnIsEmpty(const sraRgn* region) { return sraSpanChainIsEmpty(region); }

bool sraRgnTakeRect(sraRgn* region, sraBox* out, std::uint32_t flags) {
  if (sraRgnIsEmpty(region)) return false;
  sraSpanNode* band = (flags & 1u) ? region->back.prev : region->front.next;
  sraSpanNode* span = (flags & 2u) ? band->subspan->back.prev : band->subspan->front.next;
  *out = {span->start, band->start, span->end, band->end};
  removeNode(span);
  if (sraSpanChainIsEmpty(band->subspan)) {
    removeNode(band);
  } else {
    // The band's spans changed, so it may now equal a touching neighbour.
    sraSpanMergeForward(band);
    sraSpanMergeBackward(band);
  }
  return true;
}

// ---------------------------------------------------------------- iterators

namespace {

// The pair (current, end) that starts the walk of a chain: the current entry
// is the sentinel before the first span to visit, so the first step reaches it.
void pushStart(sraRgnIterator* it, int pos, const sraSpanChain* chain, bool reverse) {
  auto* c = const_cast<sraSpanChain*>(chain);  // iterators hand out coordinates only
  it->stack[pos] = reverse ? &c->back : &c->front;
  it->stack[pos + 1] = reverse ? &c->front : &c->back;
}

inline bool levelReversed(const sraRgnIterator* it, int pos) { return (pos / 2) % 2 == 0 ? it->reverseY : it->reverseX; }

inline void stepLevel(sraRgnIterator* it, int pos) {
  it->stack[pos] = levelReversed(it, pos) ? it->stack[pos]->prev : it->stack[pos]->next;
}

}  // namespace

sraRgnIterator* sraRgnIterateDirected(const sraRgn* region, bool reverseX, bool reverseY) {
  auto* it = new sraRgnIterator{reverseX, reverseY, 4, 0, new sraSpanNode*[4]};
  pushStart(it, 0, region, reverseY);
  return it;
}

sraRgnIterator* sraRgnIterate(const sraRgn* region) { return sraRgnIterateDirected(region, false, false); }

bool sraRgnIteratorNext(sraRgnIterator* it, sraBox* out) {
  if (it->stackPos < 0) return false;  // finished earlier
  stepLevel(it, it->stackPos);
  for (;;) {
    sraSpanNode* current = it->stack[it->stackPos];
    if (current == it->stack[it->stackPos + 1]) {  // this level is done: back to the one above
      it->stackPos -= 2;
      if (it->stackPos < 0) return false;
      stepLevel(it, it->stackPos);
      continue;
    }
    if (!current->subspan) break;
    it->stackPos += 2;
    if (it->stackPos + 2 > it->stackSize) {
      auto* grown = new sraSpanNode*[it->stackSize + 8];
      std::copy(it->stack, it->stack + it->stackSize, grown);
      delete[] it->stack;
      it->stack = grown;
      it->stackSize += 8;
    }
    pushStart(it, it->stackPos, current->subspan, levelReversed(it, it->stackPos));
    stepLevel(it, it->stackPos);
  }
  if (it->stackPos % 4 != 2) {
    char line[80];
    std::snprintf(line, sizeof line, "sraRgnIteratorNext: offset is wrong (%d%%4!=2)\n", it->stackPos);
    logLine(line);
    return false;
  }
  const sraSpanNode* span = it->stack[it->stackPos];
  const sraSpanNode* band = it->stack[it->stackPos - 2];
  *out = {span->start, band->start, span->end, band->end};
  return true;
}

void sraRgnIteratorFree(sraRgnIterator* it) {
  if (!it) return;
  delete[] it->stack;
  delete it;
}

bool sraClipToArea(std::int32_t* x1, std::int32_t* y1, std::int32_t* x2, std::int32_t* y2, std::int32_t cx1,
                   std::int32_t cy1, std::int32_t cx2, std::int32_t cy2) {
  // In 64 bits, so an area at the int32 limits cannot overflow cx2 - 1 or cx1 + 1.
  auto clip = [](std::int32_t* lo, std::int32_t* hi, std::int64_t a, std::int64_t b) {
    std::int64_t l = std::min<std::int64_t>(std::max<std::int64_t>(*lo, a), b - 1);
    std::int64_t h = std::min<std::int64_t>(std::max<std::int64_t>(*hi, a + 1), b);
    *lo = static_cast<std::int32_t>(std::clamp<std::int64_t>(l, INT32_MIN, INT32_MAX));
    *hi = static_cast<std::int32_t>(std::clamp<std::int64_t>(h, INT32_MIN, INT32_MAX));
  };
  clip(x1, x2, cx1, cx2);
  clip(y1, y2, cy1, cy2);
  return *x1 < *x2 && *y1 < *y2;
}
