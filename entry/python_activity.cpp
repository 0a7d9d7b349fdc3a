#include "entry/python_activity.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "entry/owner_entry.hpp"
#include "vesk/spinlock.hpp"

namespace vesk::python {
namespace {

// One host thread's entries into one interpreter.
struct thread_activity {
  thread_activity(unsigned long id, PyInterpreterState* where) noexcept
      : thread_id(id), interpreter(where), interpreter_id(PyInterpreterState_GetID(where)) {}

  const unsigned long thread_id;
  // Compared only: the interpreter may have ended since.
  PyInterpreterState* const interpreter;
  const std::int64_t interpreter_id;
  // Entries running; changed and read with the interpreter's lock held.
  std::atomic<int> entries{0};
  // An interrupt was raised since the count was last zero; it may still
  // wait for a bytecode.
  std::atomic<bool> interrupted{false};
  // Set when the thread has ended; the record is then only freed.
  std::atomic<bool> ended{false};
};

// Every thread's records. The lock is taken only with an interpreter lock
// held and never while Python code runs; a record is freed only under it,
// once ended.
struct activity_registry {
  spinlock lock;
  std::vector<thread_activity*> records;
};

void forget_vanished_threads() noexcept;

activity_registry& registry() {
  // Kept past static destruction: threads may end after it.
  static activity_registry* const instance = [] {
    pthread_atfork(nullptr, nullptr, forget_vanished_threads);
    return new activity_registry;
  }();
  return *instance;
}

// A forked child has only the thread that forked; the others' records
// would never end. Runs in the child, alone; the lock is free, as forks
// happen with the interpreter lock held.
void forget_vanished_threads() noexcept {
  const unsigned long self = PyThread_get_thread_ident();
  for (thread_activity* activity : registry().records) {
    if (activity->thread_id != self) activity->ended.store(true, std::memory_order_relaxed);
  }
}

// The calling thread's records, one per interpreter it entered; they end
// with the thread.
class thread_records {
 public:
  thread_records() = default;
  thread_records(const thread_records&) = delete;
  thread_records& operator=(const thread_records&) = delete;
  ~thread_records();

  std::vector<thread_activity*> records;
};

thread_local thread_records t_records;
// Trivially destroyed, so readable while other thread-local objects are
// destroyed: entries made then are not counted.
thread_local bool t_records_gone = false;
thread_local thread_activity* t_last = nullptr;

thread_records::~thread_records() {
  t_records_gone = true;
  t_last = nullptr;
  for (thread_activity* activity : records) activity->ended.store(true, std::memory_order_release);
}

// The calling thread's record for `interpreter`, made when `add` is set and
// there is none; null when there is none or memory ran out.
thread_activity* activity_of(PyInterpreterState* interpreter, bool add) noexcept {
  if (t_records_gone) return nullptr;
  if (t_last && t_last->interpreter == interpreter) return t_last;
  for (thread_activity* activity : t_records.records) {
    if (activity->interpreter == interpreter) return t_last = activity;
  }
  if (!add) return nullptr;
  auto* made = new (std::nothrow) thread_activity(PyThread_get_thread_ident(), interpreter);
  if (!made) return nullptr;
  try {
    t_records.records.reserve(t_records.records.size() + 1);
    activity_registry& all = registry();
    const std::lock_guard hold(all.lock);
    std::erase_if(all.records, [](thread_activity* activity) {
      if (!activity->ended.load(std::memory_order_acquire)) return false;
      delete activity;
      return true;
    });
    all.records.push_back(made);
  } catch (...) {
    delete made;
    return nullptr;
  }
  t_records.records.push_back(made);
  return t_last = made;
}

// A thread whose entries the host does not count (one that Python code
// started, say) runs Python code while it has a frame; interrupts it if so.
bool interrupt_uncounted_thread(unsigned long thread_id) noexcept {
  // The caller's own exception, if it has one, is no concern of this.
  py_ref saved = py_ref::steal(PyErr_GetRaisedException());
  bool interrupted = false;
  PyObject* current_frames = PySys_GetObject("_current_frames");  // borrowed
  py_ref frames = py_ref::steal(current_frames ? PyObject_CallNoArgs(current_frames) : nullptr);
  py_ref key = py_ref::steal(PyLong_FromUnsignedLong(thread_id));
  if (frames && key && PyDict_Check(frames.get()) && PyDict_Contains(frames.get(), key.get()) == 1) {
    interrupted = PyThreadState_SetAsyncExc(thread_id, PyExc_KeyboardInterrupt) > 0;
  }
  PyErr_Clear();
  PyErr_SetRaisedException(saved.release());
  return interrupted;
}

}  // namespace

void note_entry_began(PyThreadState* state) noexcept {
  thread_activity* activity = activity_of(PyThreadState_GetInterpreter(state), true);
  // Only this thread changes its count, with the lock held: a plain store,
  // not a locked read-modify-write, on a path every entry takes.
  if (activity) activity->entries.store(activity->entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void note_entry_ended(PyThreadState* state) noexcept {
  thread_activity* activity = activity_of(PyThreadState_GetInterpreter(state), false);
  if (!activity) return;
  const int left = activity->entries.load(std::memory_order_relaxed) - 1;
  activity->entries.store(left, std::memory_order_relaxed);
  // The flag is set by interrupters with the lock held too.
  if (left == 0 && activity->interrupted.load(std::memory_order_relaxed)) {
    activity->interrupted.store(false, std::memory_order_relaxed);
    // Raised as the code ended, too late for it: the next entry must not
    // meet it.
    PyThreadState_SetAsyncExc(activity->thread_id, nullptr);
  }
}

// Marks the thread's running record for the interpreter whose lock the
// caller holds; whether it had one.
bool mark_running(unsigned long thread_id, PyInterpreterState* here, int own_entries, bool& counted,
                  std::vector<std::int64_t>* elsewhere) {
  bool running = false;
  activity_registry& all = registry();
  const std::lock_guard hold(all.lock);
  for (thread_activity* activity : all.records) {
    if (activity->thread_id != thread_id || activity->ended.load(std::memory_order_acquire)) continue;
    counted = true;
    if (activity->interpreter != here) {
      if (elsewhere && activity->entries.load(std::memory_order_relaxed) > 0) elsewhere->push_back(activity->interpreter_id);
      continue;
    }
    if (activity->entries.load(std::memory_order_relaxed) <= own_entries) continue;
    // Its entry cannot end before the interrupt is raised: that takes the
    // lock the caller holds.
    activity->interrupted.store(true, std::memory_order_relaxed);
    running = true;
  }
  return running;
}

// The same in the interpreter with id `owner`, entered for it (the caller's
// own lock let go of meanwhile).
bool interrupt_in(std::int64_t owner, unsigned long thread_id) noexcept {
  try {
    const owner_entry entry(owner);
    if (!entry.entered()) return false;
    bool counted = false;
    PyInterpreterState* const there = PyThreadState_GetInterpreter(PyThreadState_Get());
    const bool running = mark_running(thread_id, there, 0, counted, nullptr);
    return running && PyThreadState_SetAsyncExc(thread_id, PyExc_KeyboardInterrupt) > 0;
  } catch (...) {
    return false;
  }
}

bool interrupt_python_thread(unsigned long thread_id) noexcept {
  // The entry this makes for a calling thread that holds no lock is no
  // Python code to interrupt.
  const bool own_entry = PyThreadState_GetUnchecked() == nullptr && thread_id == PyThread_get_thread_ident();
  gil_guard gil;
  PyInterpreterState* const here = PyThreadState_GetInterpreter(gil.thread());
  bool counted = false;
  // A thread inside another interpreter is reached with that interpreter's
  // lock, which its count is kept under.
  std::vector<std::int64_t> elsewhere;
  bool running = false;
  try {
    running = mark_running(thread_id, here, own_entry ? 1 : 0, counted, &elsewhere);
  } catch (...) {
    return false;  // out of memory
  }
  if (!counted) return interrupt_uncounted_thread(thread_id);
  // Outside the host lock: replacing an earlier exception may run its
  // finaliser.
  bool interrupted = running && PyThreadState_SetAsyncExc(thread_id, PyExc_KeyboardInterrupt) > 0;
  std::sort(elsewhere.begin(), elsewhere.end());
  elsewhere.erase(std::unique(elsewhere.begin(), elsewhere.end()), elsewhere.end());
  for (const std::int64_t owner : elsewhere) interrupted = interrupt_in(owner, thread_id) || interrupted;
  return interrupted;
}

void clear_python_error() noexcept {
  const py_ref raised = py_ref::steal(PyErr_GetRaisedException());
  if (!raised) return;
  if (!PyObject_TypeCheck(raised.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
    thread_activity* activity = activity_of(PyThreadState_GetInterpreter(PyThreadState_Get()), false);
    if (activity && activity->entries.load(std::memory_order_relaxed) > 0 &&
        activity->interrupted.load(std::memory_order_relaxed)) {
      PyThreadState_SetAsyncExc(activity->thread_id, reinterpret_cast<PyObject*>(Py_TYPE(raised.get())));
    }
  }
}

bool raise_due_interrupt() noexcept {
  thread_activity* activity = activity_of(PyThreadState_GetInterpreter(PyThreadState_Get()), false);
  if (!activity || activity->entries.load(std::memory_order_relaxed) == 0 ||
      !activity->interrupted.load(std::memory_order_relaxed)) {
    return false;
  }
  // Raised here rather than at the next bytecode, which the failing code
  // would never reach.
  PyThreadState_SetAsyncExc(activity->thread_id, nullptr);
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  return true;
}

}  // namespace vesk::python
