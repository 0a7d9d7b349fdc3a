// Built-in classes: made on first request, populated under one lock, and
// published together once the outermost population ends.
#include "vesk/class.hpp"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vesk {

namespace {

// One lock for the population of every built-in class: populations request
// each other, and a single lock cannot be taken in two orders.
std::recursive_mutex& population_lock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// This thread's populations of built-in classes: how deeply they nest, the
// classes complete but not yet published, and the work waiting for them.
struct population_state {
  int depth = 0;
  std::vector<std::pair<const builtin_class*, const object_value_class*>> complete;
  std::vector<std::function<void()>> waiting;
};
thread_local population_state t_population;

}  // namespace

bool internal::after_population(std::function<void()> then) {
  if (t_population.depth == 0) return false;
  t_population.waiting.push_back(std::move(then));
  return true;
}

Class_Generic builtin_class::get() const {
  if (const object_value_class* ready = ready_.load(std::memory_order_acquire)) return ready->self();
  std::lock_guard guard(population_lock());
  if (const object_value_class* ready = ready_.load(std::memory_order_relaxed)) return ready->self();
  // Asked again while being populated: only this thread can be at it, as
  // the lock is held until every class populated with it is published.
  if (bare_) return bare_->self();
  auto* cls = new object_value_class(String(std::u16string(name_)));
  cls->retain();  // runtime classes live as long as the process
  cls->set_private(true);
  bare_ = cls;
  population_state& state = t_population;
  ++state.depth;
  populate_(*cls);
  state.complete.emplace_back(this, cls);
  if (state.depth > 1) {
    --state.depth;
    return cls->self();
  }
  // The outermost population: every class made with it is complete. Work
  // that waited for them (registrations in modules, which other threads
  // read) runs now, before they are published; when it populates more
  // classes, that is an outermost population of its own.
  --state.depth;
  while (!state.waiting.empty()) {
    for (const auto& [builtin, made] : state.complete) const_cast<object_value_class*>(made)->set_private(false);
    std::vector<std::function<void()>> waiting;
    waiting.swap(state.waiting);
    for (auto& work : waiting) work();
  }
  for (const auto& [builtin, made] : state.complete) const_cast<object_value_class*>(made)->set_private(false);
  for (const auto& [builtin, made] : state.complete) builtin->ready_.store(made, std::memory_order_release);
  state.complete.clear();
  return cls->self();
}

}  // namespace vesk
