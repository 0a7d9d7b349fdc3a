// Releasing Python references from host code that may run on any thread
// (finalisers of host objects) without ever waiting for the interpreter
// lock: a thread that could be holding a host lock must not wait for it.
#pragma once

#include <Python.h>

#include <atomic>

namespace vesk::python {

namespace detail {
struct queued_release;
extern std::atomic<queued_release*> g_queued_releases;
void queue_release(PyObject* object) noexcept;
void release_all_queued() noexcept;
}  // namespace detail

// Drops one strong reference: at once on a thread that holds the
// interpreter lock, else queued for the next thread that takes it.
inline void release_reference(PyObject* object) noexcept {
  if (!object) return;
  if (PyThreadState_GetUnchecked()) {
    Py_DECREF(object);
  } else {
    detail::queue_release(object);
  }
}

// Drops the queued references. Needs the interpreter lock; cheap when the
// queue is empty.
inline void release_queued_references() noexcept {
  if (detail::g_queued_releases.load(std::memory_order_relaxed)) detail::release_all_queued();
}

// Makes sure the queue is emptied when the interpreter stops. Needs the
// interpreter lock.
void release_queued_references_at_exit() noexcept;

}  // namespace vesk::python
