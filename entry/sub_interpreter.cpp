#include "entry/sub_interpreter.hpp"

#include <chrono>
#include <vector>

#include "bridge/py_ref.hpp"
#include "entry/deferred_release.hpp"
#include "entry/gil.hpp"
#include "entry/host_api.hpp"
#include "entry/interpreter_state.hpp"
#include "entry/python_activity.hpp"
#include "entry/sub_interpreter_setup.hpp"
#include "proxy/python_proxy.hpp"
#include "vesk/logger.hpp"

namespace vesk::python {

// The interpreters a thread has a state in, to drop those states when the
// thread ends.
struct thread_states {
  thread_states() = default;
  thread_states(const thread_states&) = delete;
  thread_states& operator=(const thread_states&) = delete;
  ~thread_states() {
    // While the process exits the states go with their interpreters.
    if (!Py_IsInitialized() || Py_IsFinalizing()) return;
    const std::thread::id me = std::this_thread::get_id();
    for (const std::weak_ptr<sub_interpreter>& entered : interpreters) {
      if (std::shared_ptr<sub_interpreter> alive = entered.lock()) alive->forget_thread(me);
    }
  }
  std::vector<std::weak_ptr<sub_interpreter>> interpreters;
};

namespace {

thread_local thread_states t_states;

// Leaves the lock the thread holds, if any, and takes the one of `next`;
// gives back what it left.
PyThreadState* switch_to(PyThreadState* next) noexcept {
  PyThreadState* previous = PyThreadState_GetUnchecked();
  if (previous) PyEval_SaveThread();
  restore_thread(next);
  return previous;
}

void switch_back(PyThreadState* previous) noexcept {
  PyEval_SaveThread();
  if (previous) restore_thread(previous);
}

// Every interpreter made, by id, for objects that name their owner by id.
struct interpreter_table {
  std::mutex lock;
  std::unordered_map<std::int64_t, std::weak_ptr<sub_interpreter>> by_id;
  // Those whose last reference went while their own threads ran.
  std::vector<std::shared_ptr<sub_interpreter>> left_open;
};
interpreter_table& interpreters() {
  static auto* made = new interpreter_table;
  return *made;
}

std::vector<std::shared_ptr<sub_interpreter>> open_interpreters() {
  std::vector<std::shared_ptr<sub_interpreter>> open;
  interpreter_table& table = interpreters();
  const std::lock_guard guard(table.lock);
  for (const auto& [id, entry] : table.by_id) {
    if (std::shared_ptr<sub_interpreter> alive = entry.lock()) open.push_back(std::move(alive));
  }
  return open;
}

// CPython ends the interpreters still open at exit itself, and aborts on
// one where another thread keeps a state. The main interpreter's exit
// functions run first, while every thread still runs: the interpreters no
// thread is in are closed there.
PyObject* close_open_interpreters(PyObject* /*module*/, PyObject* /*unused*/) {
  // As CPython does at exit, threads started inside are waited for.
  for (const std::shared_ptr<sub_interpreter>& interpreter : open_interpreters()) (void)interpreter->close(true);
  Py_RETURN_NONE;
}

// Those still in use (a daemon thread or a host thread inside) are ended
// once the main interpreter is finalizing, when threads that ask for a lock
// no longer get it: when the sys module's namespace is cleared, after the
// other modules and before CPython ends the remaining interpreters.
void end_open_interpreters(PyObject* /*capsule*/) {
  if (!Py_IsFinalizing()) return;
  for (const std::shared_ptr<sub_interpreter>& interpreter : open_interpreters()) interpreter->end_at_exit();
}

PyMethodDef close_at_exit_definition{"vesk_close_open_interpreters", close_open_interpreters, METH_NOARGS, nullptr};

// Needs the interpreter lock; registers only from the main interpreter, whose
// lock also guards the flag.
void close_open_interpreters_at_exit() noexcept {
  static bool registered = false;
  if (PyInterpreterState_Get() != PyInterpreterState_Main() || registered) return;
  py_ref function = py_ref::steal(PyCFunction_New(&close_at_exit_definition, nullptr));
  py_ref atexit = py_ref::steal(function ? PyImport_ImportModule("atexit") : nullptr);
  py_ref done =
      py_ref::steal(atexit ? PyObject_CallMethod(atexit.get(), "register", "O", function.get()) : nullptr);
  py_ref ender = py_ref::steal(done ? PyCapsule_New(&close_at_exit_definition, nullptr, end_open_interpreters) : nullptr);
  if (!ender || PySys_SetObject("_vesk_end_interpreters", ender.get()) < 0) {
    clear_python_error();
    return;
  }
  registered = true;
}

// CPython 3.13.0 readies _datetime's static types in whichever interpreter
// imports it first, from that interpreter's allocator; made in another, they
// are freed by the main one at exit and corrupt its heap. Importing it here
// first keeps them the main interpreter's. Needs the main interpreter's lock.
void import_shared_static_types() noexcept {
  static bool imported = false;
  if (PyInterpreterState_Get() != PyInterpreterState_Main() || imported) return;
  py_ref module = py_ref::steal(PyImport_ImportModule("_datetime"));
  if (!module) {
    clear_python_error();
    return;
  }
  imported = true;
}

}  // namespace

std::variant<std::shared_ptr<sub_interpreter>, std::string> sub_interpreter::create() {
  python_ensure_initialized();
  const std::vector<std::string> paths = main_sys_path();
  gil_guard gil;
  close_open_interpreters_at_exit();
  import_shared_static_types();
  PyThreadState* main_thread = PyThreadState_Get();
  PyInterpreterConfig config{};
  config.use_main_obmalloc = 0;
  config.allow_fork = 0;
  config.allow_exec = 0;
  config.allow_threads = 1;
  config.allow_daemon_threads = 0;
  config.check_multi_interp_extensions = 1;
  config.gil = PyInterpreterConfig_OWN_GIL;
  PyThreadState* made = nullptr;
  const PyStatus status = Py_NewInterpreterFromConfig(&made, &config);
  if (PyStatus_Exception(status)) {
    // The main interpreter's state is current again.
    if (PyThreadState_GetUnchecked() != main_thread) PyThreadState_Swap(main_thread);
    return std::string("The interpreter could not start: ") + (status.err_msg ? status.err_msg : "unknown reason") + ".";
  }
  // The new interpreter's state is current, and the main one's lock free.
  PyInterpreterState* interpreter = PyThreadState_GetInterpreter(made);
  add_interpreter_state(interpreter);
  auto result = std::make_shared<sub_interpreter>(token{}, interpreter, PyInterpreterState_GetID(interpreter));
  result->threads_.emplace(std::this_thread::get_id(), made);
  {
    interpreter_table& table = interpreters();
    const std::lock_guard guard(table.lock);
    table.by_id[result->id()] = result;
  }
  t_states.interpreters.push_back(result);
  set_up_sub_interpreter(paths);
  switch_back(main_thread);
  return result;
}

sub_interpreter::~sub_interpreter() {
  if (close()) hand_over();
  interpreter_table& table = interpreters();
  const std::lock_guard guard(table.lock);
  auto found = table.by_id.find(id_);
  if (found != table.by_id.end() && found->second.expired()) table.by_id.erase(found);
}

// Threads its own code started still run: it stays open under a successor
// that its objects find by id, and is closed at exit, after them.
void sub_interpreter::hand_over() noexcept {
  auto successor = std::make_shared<sub_interpreter>(token{}, interpreter_, id_);
  {
    std::lock_guard guard(lock_);
    successor->threads_ = std::move(threads_);
    closed_ = true;
  }
  interpreter_table& table = interpreters();
  {
    const std::lock_guard guard(table.lock);
    table.by_id[id_] = successor;
    table.left_open.push_back(std::move(successor));
  }
  get_logger().log(log_warning, String(u"vesk python: an interpreter whose threads still run was left open; it is "
                                       u"closed when they end at exit."));
}

std::shared_ptr<sub_interpreter> sub_interpreter::find(std::int64_t id) {
  interpreter_table& table = interpreters();
  const std::lock_guard guard(table.lock);
  auto found = table.by_id.find(id);
  return found == table.by_id.end() ? nullptr : found->second.lock();
}

bool sub_interpreter::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

PyThreadState* sub_interpreter::join() {
  std::lock_guard guard(lock_);
  if (closed_) return nullptr;
  auto [position, added] = threads_.try_emplace(std::this_thread::get_id(), nullptr);
  if (added) {
    position->second = PyThreadState_New(interpreter_);
    if (!position->second) {
      threads_.erase(position);
      return nullptr;
    }
    t_states.interpreters.push_back(weak_from_this());
  }
  ++users_;
  return position->second;
}

void sub_interpreter::leave() noexcept {
  std::lock_guard guard(lock_);
  --users_;
}

void sub_interpreter::forget_thread(std::thread::id thread) noexcept {
  PyThreadState* state = nullptr;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    auto found = threads_.find(thread);
    if (found == threads_.end()) return;
    state = found->second;
    threads_.erase(found);
    ++users_;
  }
  PyThreadState* previous = switch_to(state);
  PyThreadState_Clear(state);
  leave();
  PyThreadState_DeleteCurrent();
  if (previous) restore_thread(previous);
}

bool sub_interpreter::runs_threads_of_its_own(PyThreadState* mine) const {
  for (PyThreadState* state = PyInterpreterState_ThreadHead(interpreter_); state; state = PyThreadState_Next(state)) {
    if (state == mine) continue;
    bool ours = false;
    for (const auto& [thread, known] : threads_) ours = ours || known == state;
    if (!ours) return true;
  }
  return false;
}

std::optional<std::string> sub_interpreter::close(bool wait_for_threads) {
  static constexpr const char* in_use = "The interpreter is in use by a thread; it cannot be closed now.";
  const std::thread::id me = std::this_thread::get_id();
  PyThreadState* mine = nullptr;
  {
    std::unique_lock guard(lock_);
    if (auto found = threads_.find(me); found != threads_.end() && found->second == PyThreadState_GetUnchecked()) {
      return std::string(in_use);
    }
    if (draining_) {
      // A drain is short; the caller's own lock is let go meanwhile, for
      // code the drain runs may need it.
      guard.unlock();
      PyThreadState* saved = PyThreadState_GetUnchecked() ? PyEval_SaveThread() : nullptr;
      guard.lock();
      // At exit the drain may be a __del__ that does not end: it is given
      // a while, then left to the end of the interpreter, as a thread inside.
      if (wait_for_threads) {
        drained_.wait_for(guard, std::chrono::seconds(1), [this] { return !draining_; });
      } else {
        drained_.wait(guard, [this] { return !draining_; });
      }
      guard.unlock();
      if (saved) restore_thread(saved);
      guard.lock();
      if (draining_) return std::string(in_use);
    }
    if (closed_) return std::nullopt;
    if (users_ > 0) return std::string(in_use);
    if (auto found = threads_.find(me); found != threads_.end()) mine = found->second;
    // Counted as a use until it is known that nothing else runs inside.
    ++users_;
  }
  const bool made = mine == nullptr;
  if (made) mine = PyThreadState_New(interpreter_);
  if (!mine) {
    leave();
    return std::string("The interpreter could not be entered to close it.");
  }
  PyThreadState* previous = switch_to(mine);
  std::vector<PyThreadState*> others;
  bool refused = false;
  {
    std::lock_guard guard(lock_);
    --users_;
    // Threads its own code started would be waited for by the end.
    refused = users_ > 0 || (!wait_for_threads && runs_threads_of_its_own(mine));
    if (!refused) {
      closed_ = true;
      for (const auto& [thread, state] : threads_) {
        if (state != mine) others.push_back(state);
      }
      threads_.clear();
    }
  }
  if (refused) {
    if (made) {
      PyThreadState_Clear(mine);
      PyThreadState_DeleteCurrent();
      if (previous) restore_thread(previous);
    } else {
      switch_back(previous);
    }
    return std::string(in_use);
  }
  // Objects that other interpreters hold through proxies first: the
  // collector then frees cycles running through them as the interpreter ends.
  release_proxied_objects(PyInterpreterState_GetID(interpreter_));
  // The caches first: their destructors may run Python code.
  drop_interpreter_state(interpreter_);
  for (PyThreadState* other : others) {
    PyThreadState_Clear(other);
    PyThreadState_Delete(other);
  }
  Py_EndInterpreter(mine);
  if (previous) restore_thread(previous);
  return std::nullopt;
}

bool sub_interpreter::drain_released() noexcept {
  {
    std::lock_guard guard(lock_);
    if (closed_) return true;
    if (users_ > 0 || draining_) return false;
    draining_ = true;
  }
  {
    // Entering drops the queue.
    const interpreter_entry entry(*this);
  }
  {
    std::lock_guard guard(lock_);
    draining_ = false;
  }
  drained_.notify_all();
  return true;
}

void sub_interpreter::end_at_exit() noexcept {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    threads_.clear();
  }
  PyThreadState* mine = PyThreadState_New(interpreter_);
  if (!mine) return;
  PyThreadState* previous = switch_to(mine);
  // A thread that held the lock gave it up on our request and is still
  // leaving the lock's switch; it stops at its next take. Freeing the lock
  // under it would crash, so it is given time to get there.
  if (PyThreadState_Next(PyInterpreterState_ThreadHead(interpreter_)) != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  drop_interpreter_state(interpreter_);
  // Its threads are not joined: those still running stop as they are.
  if (PyDict_DelItemString(PyImport_GetModuleDict(), "threading") < 0) PyErr_Clear();
  // Every other state goes, those of threads still inside too.
  for (;;) {
    PyThreadState* other = PyInterpreterState_ThreadHead(interpreter_);
    while (other == mine) other = PyThreadState_Next(other);
    if (!other) break;
    PyThreadState_Clear(other);
    PyThreadState_Delete(other);
  }
  Py_EndInterpreter(mine);
  if (previous) restore_thread(previous);
}

interpreter_entry::interpreter_entry(sub_interpreter& target) : target_(target) {
  PyThreadState* mine = target_.join();
  if (!mine) return;
  entered_ = true;
  if (PyThreadState_GetUnchecked() == mine) return;
  previous_ = switch_to(mine);
  switched_ = true;
  mine_ = mine;
  // Python code that another thread may interrupt runs until the switch back.
  note_entry_began(mine);
  release_queued_references();
}

interpreter_entry::~interpreter_entry() {
  if (switched_) {
    if (thread_lost_to_exit()) [[unlikely]]
      stop_exiting_thread();
    note_entry_ended(mine_);
    switch_back(previous_);
  }
  if (entered_) target_.leave();
}

}  // namespace vesk::python
