// Isolated interpreters with their own lock and allocator, beside the main
// one. Any host thread may enter any of them; a thread keeps one thread
// state per interpreter it entered, until it ends or the interpreter is
// closed. A thread never holds two interpreter locks: entering one lets go
// of the lock the thread holds and takes it back on leaving.
#pragma once

#include <Python.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>

namespace vesk::python {

class sub_interpreter : public std::enable_shared_from_this<sub_interpreter> {
 public:
  // Starts one (the main interpreter is started first when needed): the
  // interpreter, or why it could not start.
  static std::variant<std::shared_ptr<sub_interpreter>, std::string> create();

  sub_interpreter(const sub_interpreter&) = delete;
  sub_interpreter& operator=(const sub_interpreter&) = delete;
  // Closes it when no thread is inside; else it is left running.
  ~sub_interpreter();

  // Ends the interpreter: nothing when done (or already done), else why
  // not (a thread is inside it, or runs there: one its code started, unless
  // `wait_for_threads`, when the end waits for those as CPython's does).
  std::optional<std::string> close(bool wait_for_threads = false);
  // Ends it while the process ends (the main interpreter finalizing, its
  // lock held): threads still inside are not waited for; like CPython's
  // daemon threads they stop when they next ask for a lock.
  void end_at_exit() noexcept;
  bool closed() const;
  std::int64_t id() const noexcept { return id_; }

  // Drops the references other threads queued for it, unless a thread is
  // in it (that thread drops them) or it is closed: whether it did. The
  // caller holds no interpreter lock and no host lock.
  bool drain_released() noexcept;

  // The live interpreter with this id, or null.
  static std::shared_ptr<sub_interpreter> find(std::int64_t id);

 private:
  friend class interpreter_entry;
  struct token {};

 public:
  sub_interpreter(token /*unused*/, PyInterpreterState* interpreter, std::int64_t id) noexcept
      : interpreter_(interpreter), id_(id) {}

 private:
  // The calling thread's state for this interpreter, counted as a user
  // until leave(); null when the interpreter is closed.
  PyThreadState* join();
  void leave() noexcept;
  // Drops the calling thread's state when the thread ends.
  void forget_thread(std::thread::id thread) noexcept;
  // Whether a thread other than ours has a state here; needs lock_ and the
  // interpreter's lock.
  bool runs_threads_of_its_own(PyThreadState* mine) const;
  void hand_over() noexcept;

  mutable std::mutex lock_;
  PyInterpreterState* interpreter_;
  std::int64_t id_;
  bool closed_ = false;
  int users_ = 0;
  bool draining_ = false;  // close() waits for a drain rather than refuse
  std::condition_variable drained_;
  std::unordered_map<std::thread::id, PyThreadState*> threads_;

  friend struct thread_states;
};

// The scope in which the calling thread runs in `target`. A thread holding
// another interpreter's lock lets go of it first and takes it back at the
// end; a thread already in `target` stays.
class interpreter_entry {
 public:
  explicit interpreter_entry(sub_interpreter& target);
  ~interpreter_entry();
  interpreter_entry(const interpreter_entry&) = delete;
  interpreter_entry& operator=(const interpreter_entry&) = delete;

  // False when the interpreter was closed: nothing may run then.
  bool entered() const noexcept { return entered_; }

 private:
  sub_interpreter& target_;
  PyThreadState* previous_ = nullptr;
  PyThreadState* mine_ = nullptr;
  bool switched_ = false;
  bool entered_ = false;
};

}  // namespace vesk::python
