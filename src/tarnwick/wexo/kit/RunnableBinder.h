// A pool task that makes one member-function call, with the object pointer and
// every argument held by value (so a text argument is the task's own copy).
#pragma once
#include <memory>
#include <tuple>
#include <utility>

#include "tarnwick/concurrent/Runnable.h"

namespace tarnwick::wexo::kit {

template <class T, class Method, class... Args>
class RunnableBinder : public tarnwick::concurrent::Runnable {
 public:
  RunnableBinder(T* object, Method method, Args... args)
      : m_object(object), m_method(method), m_args(std::move(args)...) {}

  void run() override {
    std::apply([this](auto&... a) { (m_object->*m_method)(a...); }, m_args);
  }

 private:
  T* m_object;
  Method m_method;
  std::tuple<Args...> m_args;
};

template <class T, class Method, class... Args>
std::shared_ptr<tarnwick::concurrent::Runnable> bindRunnable(T* object, Method method,
                                                             Args... args) {
  return std::make_shared<RunnableBinder<T, Method, Args...>>(object, method,
                                                              std::move(args)...);
}

}  // namespace tarnwick::wexo::kit
