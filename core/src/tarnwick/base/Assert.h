// tarnwickassert reports a broken expectation and returns: a library loaded into
// someone else's process must never abort it. The handler can be replaced, so
// tests can count the calls and hosts can route the text elsewhere.
#pragma once

namespace tarnwick::base {

using AssertHandler = void (*)(const char* expression, const char* message, const char* function,
                               const char* file, int line);

// Calls the current handler with every argument as given (null texts allowed).
void tarnwickassert(const char* expression, const char* message, const char* function,
                    const char* file, int line);

// Installs a handler (null: the default one) and returns the previous handler.
AssertHandler setAssertHandler(AssertHandler handler);

// The default: one line on standard error.
void defaultAssertHandler(const char* expression, const char* message, const char* function,
                          const char* file, int line);

}  // namespace tarnwick::base

// Evaluates cond once; when it is false, reports it with this statement's location.
#define TARNWICK_ASSERT(cond, message)                                                      \
  ((cond) ? static_cast<void>(0)                                                             \
          : ::tarnwick::base::tarnwickassert(#cond, (message), __PRETTY_FUNCTION__, __FILE__, \
                                             __LINE__))
