/*
 * Sends a failed check to the installed handler through one atomic pointer. The pointer is never
 * null, because a null handler is replaced by the default, so a report can call it unchecked.
 */
#include "tarnwick/base/Assert.h"

#include <atomic>
#include <cstdio>

namespace tarnwick::base {

namespace {
std::atomic<AssertHandler> g_handler{&defaultAssertHandler};
// Passing null to %s is undefined, so missing texts print as nothing.
const char* orEmpty(const char* s) { return s ? s : ""; }
}  // namespace

void defaultAssertHandler(const char* expression, const char* message, const char* function,
                          const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s - %s [%s at %s:%d]\n", orEmpty(expression),
               orEmpty(message), orEmpty(function), orEmpty(file), line);
  std::fflush(stderr);
}

void tarnwickassert(const char* expression, const char* message, const char* function,
                    const char* file, int line) {
  g_handler.load(std::memory_order_acquire)(expression, message, function, file, line);
}

AssertHandler setAssertHandler(AssertHandler handler) {
  return g_handler.exchange(handler ? handler : &defaultAssertHandler, std::memory_order_acq_rel);
}

}  // namespace tarnwick::base
