// Which host threads run Python code, so that another thread can stop that
// code. An entry that takes the interpreter lock for a host thread counts as
// running Python until it lets the lock go. An interrupt goes only to a
// thread so counted, and the entry that ends a thread's count clears an
// interrupt its code did not meet, so that the thread's next entry starts
// clean. Counts are kept per thread and interpreter; a thread changes its
// count, and an interrupt reads it, only with that interpreter's lock held,
// so an interrupt never meets an entry half ended.
#pragma once

#include <Python.h>

namespace vesk::python {

// Called with `state` current and the lock of its interpreter held: right
// after an entry took the lock, and right before it lets it go.
void note_entry_began(PyThreadState* state) noexcept;
void note_entry_ended(PyThreadState* state) noexcept;

// Raises KeyboardInterrupt at the next bytecode of the Python code that the
// thread `thread_id` (as threading.get_ident() names it) runs: a host thread
// inside an entry, or a thread Python code started while it runs Python.
// Whether there was such code. Takes the interpreter lock itself; the caller
// must hold no host lock.
bool interrupt_python_thread(unsigned long thread_id) noexcept;

// PyErr_Clear for code that takes a failure as an answer or tries another
// way. An interrupt sent to this thread that the failure was (an exception
// outside Exception) is raised again at the thread's next bytecode, so that
// it still ends the code it was sent to rather than a helper's attempt.
// Needs the interpreter lock.
void clear_python_error() noexcept;

// For code that must fail once its helper was cleared away by an interrupt
// (clear_python_error above): raises that interrupt now, in place of the
// helper's own error, so that the entry ends with it. Whether one was due.
// Needs the interpreter lock.
bool raise_due_interrupt() noexcept;

}  // namespace vesk::python
