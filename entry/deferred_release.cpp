#include "entry/deferred_release.hpp"

#include <cxxabi.h>

#include <new>

#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"

namespace vesk::python {
namespace release_detail {

struct queued_release {
  PyObject* object;
  queued_release* next;
};

// A lock-free stack: pushing never blocks, and the thread that empties it
// takes the whole stack at once.
constinit std::atomic<queued_release*> g_queued_releases{nullptr};

namespace {

int release_pending(void* /*unused*/) {
  release_all_queued(g_queued_releases);
  return 0;
}

}  // namespace

void queue_release(PyObject* object, interpreter_state* owner) noexcept {
  std::atomic<queued_release*>& queue = owner ? owner->release_queue() : g_queued_releases;
  auto* node = new (std::nothrow) queued_release{object, nullptr};
  // Without memory the reference is kept: a leak, not a wait.
  if (!node) return;
  queued_release* head = queue.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!queue.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  // The first in the main interpreter's empty queue also asks its main
  // thread to empty it at its next check; entries that take the lock do so
  // as well (the only way for other interpreters).
  if (!owner && !head && Py_IsInitialized()) Py_AddPendingCall(release_pending, nullptr);
}

namespace {

// CPython ends a thread that asks for a lock once the process exits by
// unwinding its stack, which through the noexcept callers here would end the
// process: a thread stopped while a __del__ runs is parked instead.
void drop_reference(PyObject* object) {
  try {
    Py_DECREF(object);
  } catch (abi::__forced_unwind&) {
    stop_exiting_thread();
  }
}

}  // namespace

void release_all_queued(std::atomic<queued_release*>& queue) noexcept {
  // Releasing may run Python code that queues more; go on until none is left.
  while (queued_release* node = queue.exchange(nullptr, std::memory_order_acquire)) {
    while (node) {
      queued_release* next = node->next;
      drop_reference(node->object);
      delete node;
      node = next;
    }
  }
}

}  // namespace release_detail

namespace {

PyObject* release_at_exit(PyObject* /*module*/, PyObject* /*unused*/) {
  release_queued_references();
  Py_RETURN_NONE;
}

PyMethodDef g_release_at_exit{"vesk_release_queued_references", release_at_exit, METH_NOARGS, nullptr};

}  // namespace

void release_queued_references_at_exit() noexcept {
  py_ref atexit = py_ref::steal(PyImport_ImportModule("atexit"));
  py_ref function = py_ref::steal(PyCFunction_New(&g_release_at_exit, nullptr));
  py_ref registered =
      py_ref::steal(atexit && function ? PyObject_CallMethod(atexit.get(), "register", "O", function.get()) : nullptr);
  if (!registered) PyErr_Clear();
}

}  // namespace vesk::python
