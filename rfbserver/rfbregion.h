// Span-list regions: the sets of frame-buffer pixels a client has asked for,
// that have changed, that are to be copied.
//
// A region is a two-level span list. The outer chain holds horizontal bands
// (start and end are y coordinates), each band's sub-chain holds its x spans
// (start and end are x coordinates, no sub-chain). Every operation keeps both
// levels sorted, disjoint and merged, and never leaves an empty span or an
// empty band behind, so two equal pixel sets always have the same
// representation and every rectangle read out of a region has a positive
// width and height.
//
// Regions are not locked; callers serialise access (a client's regions are
// guarded by its update lock).
#pragma once

#include <cstdint>

struct sraSpanChain;

// One span of a chain. For a band, sub-chain holds its x spans; for an x span
// it is null.
struct sraSpanNode {
  sraSpanNode* next;         // following span (the back sentinel after the last)
  sraSpanNode* prev;         // preceding span (the front sentinel before the first)
  std::int32_t start;        // first coordinate inside
  std::int32_t end;          // first coordinate outside
  sraSpanChain* subspan;     // x spans of a band, or null
};

// Two sentinels in one block. Empty: front.next == &back, back.prev == &front.
// front.prev and back.next are always null, which is how the merge steps
// recognise the ends of a chain.
struct sraSpanChain {
  sraSpanNode front;
  sraSpanNode back;
};

// A region is a chain of bands.
struct sraRgn : sraSpanChain {};

// Rectangle form of regions: x2 and y2 are exclusive.
struct sraBox {
  std::int32_t x1, y1, x2, y2;
};

// Walks the rectangles of a region. The stack holds pairs (current span, end
// sentinel) per level: entries 0 and 1 for the bands, 2 and 3 for the x spans
// of the current band; stackPos points at the current pair's first entry.
// An iterator must not outlive changes to its region.
struct sraRgnIterator {
  bool reverseX;
  bool reverseY;
  std::int32_t stackSize;
  std::int32_t stackPos;
  sraSpanNode** stack;
};

// Internal consistency reports (a span list combined with one of another
// level) go to this sink, one finished line at a time, with its line feed.
// The default is the library's log (rfbWriteLog); null restores it.
using sraLogSink = void (*)(const char* line);
void sraSetLogSink(sraLogSink sink);

// ---- regions (heap objects; free each with sraRgnFree) ----
sraRgn* sraRgnNewEmpty();
// One band [y1, y2) with one span [x1, x2); empty when x1 >= x2 or y1 >= y2.
sraRgn* sraRgnNewRect(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2);
sraRgn* sraRgnClone(const sraRgn* region);
void sraRgnFree(sraRgn* region);  // null is allowed
void sraRgnClear(sraRgn* region);
bool sraRgnIntersect(sraRgn* dest, const sraRgn* src);  // dest &= src; true when dest is not empty
void sraRgnUnite(sraRgn* dest, const sraRgn* src);      // dest |= src
bool sraRgnRemove(sraRgn* dest, const sraRgn* src);     // dest -= src; true when dest is not empty
// Moves every band by dy and every span by dx. Coordinates saturate at the
// int32 limits; spans squeezed to nothing there are dropped.
void sraRgnShift(sraRgn* region, std::int32_t dx, std::int32_t dy);
sraRgn* sraRgnBounds(const sraRgn* region);  // bounding box; empty for an empty region
std::int32_t sraRgnRectCount(const sraRgn* region);
bool sraRgnIsEmpty(const sraRgn* region);
// Removes one rectangle: from the first band (or the last with flag bit 0),
// its first span (or the last with flag bit 1). False when the region is empty.
bool sraRgnTakeRect(sraRgn* region, sraBox* out, std::uint32_t flags);

sraRgnIterator* sraRgnIterate(const sraRgn* region);
sraRgnIterator* sraRgnIterateDirected(const sraRgn* region, bool reverseX, bool reverseY);
bool sraRgnIteratorNext(sraRgnIterator* iterator, sraBox* out);
void sraRgnIteratorFree(sraRgnIterator* iterator);  // null is allowed

// Clips the corners (x1, y1)-(x2, y2) to the area (cx1, cy1)-(cx2, cy2); true
// when something is left.
bool sraClipToArea(std::int32_t* x1, std::int32_t* y1, std::int32_t* x2, std::int32_t* y2, std::int32_t cx1,
                   std::int32_t cy1, std::int32_t cx2, std::int32_t cy2);

// ---- span chains (the building blocks of the region operations) ----
// The two-operand operations act on dest in place. Two null chains (the
// sub-chains of x spans) count as equal and as a successful operation; one
// null side is reported through the log sink and fails.
bool sraSpanListAnd(sraSpanChain* dest, const sraSpanChain* src);       // true when dest is not empty
bool sraSpanListOr(sraSpanChain* dest, const sraSpanChain* src);
bool sraSpanListSubtract(sraSpanChain* dest, const sraSpanChain* src);  // true when dest is not empty
bool sraSpanListEqual(const sraSpanChain* a, const sraSpanChain* b);
sraSpanChain* sraSpanChainNew();
sraSpanChain* sraSpanChainCopy(const sraSpanChain* chain);  // null for null
void sraSpanChainFree(sraSpanChain* chain);                 // null is allowed
std::int32_t sraSpanChainCount(const sraSpanChain* chain);  // spans of the lowest level
bool sraSpanChainIsEmpty(const sraSpanChain* chain);

sraSpanNode* sraSpanNodeNew(std::int32_t start, std::int32_t end, const sraSpanChain* subspan);  // copies subspan
void sraSpanNodeFree(sraSpanNode* node);  // with its sub-chain; the node must be unlinked
sraSpanNode* sraSpanNodeCopy(const sraSpanNode* node);
void sraSpanLinkAfter(sraSpanNode* thisNode, sraSpanNode* newNode);
void sraSpanLinkBefore(sraSpanNode* thisNode, sraSpanNode* newNode);
void sraSpanUnlink(sraSpanNode* node);
// Absorb the touching neighbours with equal sub-chains into node.
void sraSpanMergeForward(sraSpanNode* node);
void sraSpanMergeBackward(sraSpanNode* node);
