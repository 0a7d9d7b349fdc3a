// Per-interpreter state: every cache or table of the extension that holds
// Python objects or type objects lives once per interpreter, since objects
// of one interpreter must never be used in another.
//
// A cache declares itself as `interpreter_local<T>`. The main interpreter's
// value is made with the cache and lives for the process (as the caches did
// before there were other interpreters); `get()` returns it after one
// relaxed load while no other interpreter was ever started, and after a
// comparison of the current interpreter otherwise. Other interpreters get
// their values on first use, destroyed (in reverse order of declaration)
// with the interpreter's lock held when the interpreter ends, so a value's
// destructor may drop its Python references.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace vesk::python {

namespace release_detail {
struct queued_release;
}  // namespace release_detail

// The values of one interpreter other than the main one.
class interpreter_state {
 public:
  explicit interpreter_state(PyInterpreterState* interpreter) noexcept;
  ~interpreter_state();
  interpreter_state(const interpreter_state&) = delete;
  interpreter_state& operator=(const interpreter_state&) = delete;

  PyInterpreterState* interpreter() const noexcept { return interpreter_; }
  std::int64_t id() const noexcept { return id_; }

  // The value of local `index`, made by `make` on first use.
  void* slot(std::size_t index, void* (*make)());

  // Destroys every value; needs this interpreter's lock. Values made while
  // doing so (a destructor that uses another cache) go too.
  void clear() noexcept;

  // References to this interpreter's objects dropped by threads outside it.
  std::atomic<release_detail::queued_release*>& release_queue() noexcept { return queued_releases_; }

 private:
  std::atomic<release_detail::queued_release*> queued_releases_{nullptr};
  PyInterpreterState* interpreter_;
  std::int64_t id_;
  std::mutex lock_;  // guards slots_ against threads of this interpreter that lost the lock
  std::vector<void*> slots_;
};

namespace state_detail {

// Set once the first other interpreter starts; never cleared.
extern std::atomic<bool> g_other_interpreters;
extern PyInterpreterState* g_main_interpreter;

// The state of the calling thread's current interpreter when it is not the
// main one (the thread holds that interpreter's lock), else null.
interpreter_state* current_other_state() noexcept;

std::size_t register_local(void (*destroy)(void*));
void (*destroyer_of(std::size_t index))(void*);

}  // namespace state_detail

// Registers `interpreter` (not the main one) as having state; called with
// its lock held, before any cache is used in it.
interpreter_state& add_interpreter_state(PyInterpreterState* interpreter);

// Destroys the state of `interpreter` with its lock held, just before it
// ends. Does nothing for an interpreter without state.
void drop_interpreter_state(PyInterpreterState* interpreter) noexcept;

// Drops one reference to an object of the interpreter with id `owner` (0:
// the main one) from any thread, without waiting for a lock: queued unless
// the thread is in that interpreter; nothing when that interpreter ended.
void release_reference_in(std::int64_t owner, PyObject* object) noexcept;

// The ids of the interpreters (not the main one) with queued references.
std::vector<std::int64_t> interpreters_with_queued_releases();

// The state of the current interpreter, null for the main one.
inline interpreter_state* current_interpreter_state() noexcept {
  if (!state_detail::g_other_interpreters.load(std::memory_order_relaxed)) [[likely]]
    return nullptr;
  return state_detail::current_other_state();
}

// The id of the current interpreter (0: the main one, or none held).
inline std::int64_t current_interpreter_id() noexcept {
  const interpreter_state* state = current_interpreter_state();
  return state ? state->id() : 0;
}

template <class T>
class interpreter_local {
 public:
  interpreter_local() : index_(state_detail::register_local(&destroy)) { new (main_) T(); }
  // The main value is never destroyed: objects may still use it while the
  // process exits.
  ~interpreter_local() = default;
  interpreter_local(const interpreter_local&) = delete;
  interpreter_local& operator=(const interpreter_local&) = delete;

  // The current interpreter's value; the caller holds its lock.
  T& get() {
    if (!state_detail::g_other_interpreters.load(std::memory_order_relaxed)) [[likely]]
      return main();
    interpreter_state* state = state_detail::current_other_state();
    if (!state) return main();
    return *static_cast<T*>(state->slot(index_, &make));
  }
  // In place, so that the main interpreter's value is reached without a
  // pointer to load.
  T& main() noexcept { return *std::launder(reinterpret_cast<T*>(main_)); }

 private:
  static void* make() { return new T; }
  static void destroy(void* value) noexcept { delete static_cast<T*>(value); }

  std::size_t index_;
  alignas(T) unsigned char main_[sizeof(T)];
};

}  // namespace vesk::python
