// A unit of work for an executor.
#pragma once
#include <functional>
#include <memory>

namespace tarnwick::concurrent {

class Runnable {
 public:
  virtual void run() = 0;
  virtual ~Runnable() = default;
};

// A Runnable around any callable.
class FunctionRunnable : public Runnable {
 public:
  explicit FunctionRunnable(std::function<void()> fn) : m_fn(std::move(fn)) {}
  void run() override {
    if (m_fn) m_fn();
  }

 private:
  std::function<void()> m_fn;
};

inline std::shared_ptr<Runnable> makeRunnable(std::function<void()> fn) {
  return std::make_shared<FunctionRunnable>(std::move(fn));
}

}  // namespace tarnwick::concurrent
