// Releasing Python references from host code that may run on any thread
// (finalisers of host objects) without ever waiting for the interpreter
// lock: a thread that could be holding a host lock must not wait for it.
#pragma once

#include <Python.h>

#include <atomic>

#include "entry/interpreter_state.hpp"

namespace vesk::python {

namespace release_detail {
struct queued_release;
// The main interpreter's queue; each other interpreter has its own.
extern std::atomic<queued_release*> g_queued_releases;
void queue_release(PyObject* object, interpreter_state* owner) noexcept;
void release_all_queued(std::atomic<queued_release*>& queue) noexcept;
}  // namespace release_detail

// Drops one strong reference to an object of interpreter `owner` (null: the
// main one): at once on a thread that holds that interpreter's lock, else
// queued for the next thread that takes it.
inline void release_reference(PyObject* object, interpreter_state* owner = nullptr) noexcept {
  if (!object) return;
  if (PyThreadState_GetUnchecked() && current_interpreter_state() == owner) {
    Py_DECREF(object);
  } else {
    release_detail::queue_release(object, owner);
  }
}

// Drops the queued references of the current interpreter. Needs its lock;
// cheap when the queue is empty.
inline void release_queued_references() noexcept {
  interpreter_state* state = current_interpreter_state();
  std::atomic<release_detail::queued_release*>& queue = state ? state->release_queue() : release_detail::g_queued_releases;
  if (queue.load(std::memory_order_relaxed)) release_detail::release_all_queued(queue);
}

// Makes sure the queue is emptied when the interpreter stops. Needs the
// interpreter lock.
void release_queued_references_at_exit() noexcept;

}  // namespace vesk::python
