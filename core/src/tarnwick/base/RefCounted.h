// Intrusive reference counting for the value types that travel through
// boost::intrusive_ptr (addresses, networks, the kit's records).
#pragma once
#include <atomic>

#include <boost/intrusive_ptr.hpp>

namespace tarnwick::base {

class ref_counted_object {
 public:
  ref_counted_object() noexcept = default;
  // A copy is a new object: it starts without references of its own.
  ref_counted_object(const ref_counted_object&) noexcept {}
  ref_counted_object& operator=(const ref_counted_object&) noexcept { return *this; }
  virtual ~ref_counted_object() = default;

  long use_count() const noexcept { return m_refs.load(std::memory_order_relaxed); }

  friend void intrusive_ptr_add_ref(const ref_counted_object* p) noexcept {
    p->m_refs.fetch_add(1, std::memory_order_relaxed);
  }
  friend void intrusive_ptr_release(const ref_counted_object* p) noexcept {
    if (p->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
  }

 private:
  mutable std::atomic<long> m_refs{0};
};

}  // namespace tarnwick::base
