// An entry point of a library loaded by name at run time. A missing library
// or entry leaves the binder empty; callers then use a stub that returns 0.
#pragma once
#include "windows.h"

class DynamicFunction {
 public:
  DynamicFunction(const char* library, const char* entry);
  ~DynamicFunction();
  DynamicFunction(const DynamicFunction&) = delete;
  DynamicFunction& operator=(const DynamicFunction&) = delete;

  void load(const char* library, const char* entry);
  void unload();

  FARPROC function() const { return function_; }
  const char* name() const { return name_; }
  HMODULE module() const { return module_; }
  bool empty() const { return function_ == nullptr; }

  // The entry as a function of type Sig, or a stub of that type returning 0.
  template <typename Sig>
  Sig* as() const;

 private:
  FARPROC function_ = nullptr;
  const char* name_ = nullptr;
  HMODULE module_ = nullptr;
};

namespace kvr::capture::detail {
template <typename Sig>
struct ZeroStub;
template <typename R, typename... A>
struct ZeroStub<R(A...)> {
  static R call(A...) { return R(); }
};
}  // namespace kvr::capture::detail

template <typename Sig>
Sig* DynamicFunction::as() const {
  if (function_ == nullptr) return &kvr::capture::detail::ZeroStub<Sig>::call;
  // Through the generic function pointer type, as GetProcAddress results are used.
  return reinterpret_cast<Sig*>(reinterpret_cast<void (*)()>(function_));
}
