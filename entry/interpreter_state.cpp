/*
 * Keeps the state of each interpreter other than the main one in a process-wide table keyed by
 * interpreter id, plus a per-thread memo of the last lookup. Each local registers a destroyer once
 * and gets an index; interpreter_state::slot makes values on demand under that index, and clear
 * destroys them from the highest index down. add_interpreter_state must run before any cache is
 * used in an interpreter, and it sets g_other_interpreters so that lookups stop short-cutting to
 * the main value. drop_interpreter_state releases queued references, clears the values and removes
 * the entry. release_reference_in sends a drop to its owner's queue and wakes the release drainer.
 */
#include "entry/interpreter_state.hpp"

#include <unordered_map>

#include "entry/deferred_release.hpp"
#include "entry/release_drainer.hpp"

namespace vesk::python {
namespace state_detail {

std::atomic<bool> g_other_interpreters{false};
PyInterpreterState* g_main_interpreter = nullptr;

namespace {

// What each local does with an interpreter's value at the end.
std::vector<void (*)(void*)>& destroyers() {
  // Allocated and never deleted, so the list stays usable while other static objects are
  // destroyed.
  static auto* list = new std::vector<void (*)(void*)>;
  return *list;
}
std::mutex& destroyers_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// The states of live interpreters by id; ids are never reused, so a stale
// per-thread memo below never matches a live interpreter.
struct state_table {
  std::mutex lock;
  std::unordered_map<std::int64_t, std::unique_ptr<interpreter_state>> states;
};
state_table& table() {
  static auto* made = new state_table;
  return *made;
}

thread_local std::int64_t t_last_id = -1;
thread_local interpreter_state* t_last_state = nullptr;

}  // namespace

std::size_t register_local(void (*destroy)(void*)) {
  std::lock_guard guard(destroyers_lock());
  destroyers().push_back(destroy);
  // The index is the destroyer's position in the list: the first local gets 0, the second 1. Slots
  // use the same index.
  return destroyers().size() - 1;
}

void (*destroyer_of(std::size_t index))(void*) {
  std::lock_guard guard(destroyers_lock());
  return destroyers()[index];
}

interpreter_state* current_other_state() noexcept {
  PyThreadState* thread = PyThreadState_GetUnchecked();
  if (!thread) return nullptr;
  PyInterpreterState* interpreter = PyThreadState_GetInterpreter(thread);
  if (interpreter == g_main_interpreter) return nullptr;
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  // The memo lets repeated lookups from one thread in the same interpreter skip the table lock.
  if (id == t_last_id) return t_last_state;
  state_table& states = table();
  std::lock_guard guard(states.lock);
  auto found = states.states.find(id);
  // An interpreter that was never registered, or was already dropped, gives null, so
  // interpreter_local::get falls back to the main value.
  if (found == states.states.end()) return nullptr;
  t_last_id = id;
  t_last_state = found->second.get();
  return t_last_state;
}

}  // namespace state_detail

interpreter_state::interpreter_state(PyInterpreterState* interpreter) noexcept
    : interpreter_(interpreter), id_(PyInterpreterState_GetID(interpreter)) {}

interpreter_state::~interpreter_state() { clear(); }

void* interpreter_state::slot(std::size_t index, void* (*make)()) {
  {
    std::lock_guard guard(lock_);
    if (index < slots_.size() && slots_[index]) return slots_[index];
  }
  // Made outside the lock: a constructor may use other locals.
  void* made = make();
  std::lock_guard guard(lock_);
  // slots_ grows on demand, and indexes past its size count as not yet made: index 3 with size 1
  // resizes it to 4, padding with nulls.
  if (index >= slots_.size()) slots_.resize(index + 1, nullptr);
  if (slots_[index]) {
    state_detail::destroyer_of(index)(made);
    return slots_[index];
  }
  slots_[index] = made;
  return made;
}

void interpreter_state::clear() noexcept {
  for (;;) {
    void* value = nullptr;
    std::size_t index = 0;
    {
      std::lock_guard guard(lock_);
      // Scanning from the end destroys the most recently registered local first. One value is
      // taken per pass and destroyed outside the lock, so a destructor may use other locals; any
      // values it makes are picked up by a later pass.
      for (std::size_t i = slots_.size(); i-- > 0;) {
        if (slots_[i]) {
          value = slots_[i];
          slots_[i] = nullptr;
          index = i;
          break;
        }
      }
    }
    if (!value) return;
    state_detail::destroyer_of(index)(value);
  }
}

interpreter_state& add_interpreter_state(PyInterpreterState* interpreter) {
  // The main interpreter is recorded before the flag below is set, so current_other_state has
  // something to compare against.
  if (!state_detail::g_main_interpreter) state_detail::g_main_interpreter = PyInterpreterState_Main();
  auto made = std::make_unique<interpreter_state>(interpreter);
  interpreter_state& state = *made;
  state_detail::state_table& states = state_detail::table();
  {
    std::lock_guard guard(states.lock);
    states.states.emplace(state.id(), std::move(made));
  }
  // Never cleared, so from here on every get() and every release does the slower per-interpreter
  // lookup.
  state_detail::g_other_interpreters.store(true, std::memory_order_release);
  return state;
}

void release_reference_in(std::int64_t owner, PyObject* object) noexcept {
  if (!object) return;
  // Id 0 is the main interpreter, as current_interpreter_id reports it, so the main queue and its
  // pending-call path are used.
  if (owner == 0) {
    release_reference(object);
    return;
  }
  const interpreter_state* current = current_interpreter_state();
  if (current && current->id() == owner) {
    Py_DECREF(object);
    return;
  }
  bool first = false;
  {
    state_detail::state_table& states = state_detail::table();
    std::lock_guard guard(states.lock);
    auto found = states.states.find(owner);
    // A closed interpreter's objects went with it.
    if (found == states.states.end()) return;
    // Whether the queue was empty before this push decides whether the drainer is woken: three
    // drops in a row into an empty queue wake it once.
    first = found->second->release_queue().load(std::memory_order_relaxed) == nullptr;
    release_detail::queue_release(object, found->second.get());
  }
  // That interpreter may not run again soon: a helper drops them there.
  if (first) wake_release_drainer();
}

std::vector<std::int64_t> interpreters_with_queued_releases() {
  std::vector<std::int64_t> due;
  state_detail::state_table& states = state_detail::table();
  std::lock_guard guard(states.lock);
  for (const auto& [id, state] : states.states) {
    if (state->release_queue().load(std::memory_order_relaxed)) due.push_back(id);
  }
  return due;
}

void drop_interpreter_state(PyInterpreterState* interpreter) noexcept {
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  state_detail::state_table& states = state_detail::table();
  interpreter_state* state = nullptr;
  {
    std::lock_guard guard(states.lock);
    auto found = states.states.find(id);
    if (found == states.states.end()) return;
    state = found->second.get();
  }
  // Cleared while still findable: destructors may use other locals.
  release_queued_references();
  // Placed between two release passes, so references dropped by the values' destructors are
  // released while this interpreter's lock is still held.
  state->clear();
  release_queued_references();
  std::unique_ptr<interpreter_state> gone;
  {
    std::lock_guard guard(states.lock);
    auto found = states.states.find(id);
    gone = std::move(found->second);
    states.states.erase(found);
  }
  // Queued meanwhile; no more can come now that it cannot be found.
  release_detail::release_all_queued(gone->release_queue());
  // Only this thread's memo can be reset here; other threads keep the old id, which is harmless
  // because ids are not reused.
  if (state_detail::t_last_id == id) {
    state_detail::t_last_id = -1;
    state_detail::t_last_state = nullptr;
  }
}

}  // namespace vesk::python
