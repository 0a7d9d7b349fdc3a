/*
 * Builds each class lazily, at most once per definer, even under concurrent calls. A ready class
 * is read lock-free through an atomic pointer. Otherwise the build runs under the definer's lock,
 * and a thread-local stack of definers being built turns a same-thread re-entry into an exception.
 */
#include "entry/class_definer.hpp"

#include <algorithm>
#include <vector>

namespace vesk::python {
namespace {

// The definers whose build is running on this thread, innermost last.
thread_local std::vector<const class_definer*> t_defining;

class defining_scope {
 public:
  explicit defining_scope(const class_definer* definer) : definer_(definer) { t_defining.push_back(definer); }
  // Runs when the build throws as well, so a failed definer can be retried.
  ~defining_scope() { t_defining.erase(std::find(t_defining.begin(), t_defining.end(), definer_)); }
  defining_scope(const defining_scope&) = delete;
  defining_scope& operator=(const defining_scope&) = delete;

 private:
  const class_definer* definer_;
};

}  // namespace

Class_Generic class_definer::get() {
  if (const object_value* ready = ready_.load(std::memory_order_acquire)) return *Class_Generic::cast(Any(ready));
  // Checked before locking, so a build that asks for its own class is reported instead of reaching
  // the lock this thread already holds.
  if (std::find(t_defining.begin(), t_defining.end(), this) != t_defining.end()) {
    throw std::runtime_error(std::string("Recursive call detected while initializing class: ") + name_);
  }
  std::lock_guard guard(lock_);
  // Another thread may have finished the build while this one waited.
  if (!class_.is_none()) return class_;
  defining_scope scope(this);
  Any made = build_();
  if (auto error = Error::cast(made)) throw host_error(*error);
  auto cls = Class_Generic::cast(made);
  if (!cls) throw std::runtime_error(std::string("The definition of class ") + name_ + " made no class.");
  class_ = *cls;
  // Published last with release order, so a fast-path reader sees a fully stored class.
  ready_.store(class_.get(), std::memory_order_release);
  return class_;
}

}  // namespace vesk::python
