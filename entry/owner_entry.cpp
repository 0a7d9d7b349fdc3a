/*
 * foreign_entry enters an interpreter other than the calling thread's current one. For a nonzero
 * owner it finds that sub_interpreter by id and enters it through interpreter_entry. For zero it
 * lets go of the thread's current lock, takes this thread's main-interpreter state, counts the
 * entry and drops queued references. owner_entry creates it on the heap in enter and deletes it in
 * leave; entered() stays false when neither route got in.
 */
#include "entry/owner_entry.hpp"

#include <memory>
#include <optional>

#include "entry/deferred_release.hpp"
#include "entry/python_activity.hpp"
#include "entry/sub_interpreter.hpp"

namespace vesk::python {

class foreign_entry {
 public:
  explicit foreign_entry(std::int64_t owner) {
    if (owner != 0) {
      interpreter_ = sub_interpreter::find(owner);
      if (interpreter_) sub_.emplace(*interpreter_);
      return;
    }
    // Into the main interpreter from another one.
    previous_ = PyThreadState_GetUnchecked();
    if (previous_) PyEval_SaveThread();
    PyThreadState* mine = thread_main_state();
    // With no main state for this thread, the earlier lock is taken back and main_ stays null, so
    // entered() reports false.
    if (!mine) {
      if (previous_) restore_thread(previous_);
      previous_ = nullptr;
      return;
    }
    restore_thread(mine);
    main_ = mine;
    note_entry_began(mine);
    release_queued_references();
  }
  ~foreign_entry() {
    sub_.reset();
    if (!main_) return;
    if (thread_lost_to_exit()) [[unlikely]]
      stop_exiting_thread();
    note_entry_ended(main_);
    PyEval_SaveThread();
    if (previous_) restore_thread(previous_);
  }
  foreign_entry(const foreign_entry&) = delete;
  foreign_entry& operator=(const foreign_entry&) = delete;

  bool entered() const noexcept { return main_ != nullptr || (sub_ && sub_->entered()); }

 private:
  // Declared before sub_, so it is destroyed after it: the found sub_interpreter outlives the
  // interpreter_entry that refers to it.
  std::shared_ptr<sub_interpreter> interpreter_;
  std::optional<interpreter_entry> sub_;
  PyThreadState* previous_ = nullptr;
  PyThreadState* main_ = nullptr;
};

void owner_entry::leave() noexcept { delete foreign_; }

bool owner_entry::foreign_entered() const noexcept { return foreign_ && foreign_->entered(); }

void owner_entry::enter(std::int64_t owner) { foreign_ = new foreign_entry(owner); }

}  // namespace vesk::python
