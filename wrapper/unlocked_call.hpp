// A host function marked blocking may wait for another thread that needs
// Python; holding the interpreter lock across it would stall that thread
// and so the caller. Such a call gives the lock up: arguments are converted
// before, the result after. Python code the function runs takes the lock
// back through gil_guard.
#pragma once

#include <utility>

#include "entry/gil.hpp"
#include "vesk/invokable.hpp"

namespace vesk::python {

inline bool runs_unlocked(const Any& callee) noexcept {
  return callee.type() == ObjectType::Function &&
         static_cast<const object_value_function*>(callee.get())->blocking();
}

// Runs `invoke` (host values only, no Python) for the wrapped `callee`;
// the calling thread holds the interpreter lock.
template <class Invoke>
Any invoke_host(const Any& callee, Invoke&& invoke) {
  if (runs_unlocked(callee)) [[unlikely]] {
    const gil_release released;
    return std::forward<Invoke>(invoke)();
  }
  return std::forward<Invoke>(invoke)();
}

}  // namespace vesk::python
