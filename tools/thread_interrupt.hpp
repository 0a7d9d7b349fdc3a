// Stopping Python code that another host thread runs: the functions
// python_thread_id and python_interrupt of module vesk.python.
#pragma once

#include <cstdint>

namespace vesk::python {

// The Python identifier of the calling thread, as threading.get_ident()
// gives it there; the thread becomes known to the interpreter.
std::int64_t python_thread_id();

// Raises KeyboardInterrupt in the Python code that the thread runs, at its
// next bytecode; whether it runs any. A thread between entries keeps
// nothing for its next one.
bool python_interrupt(std::int64_t thread_id);

}  // namespace vesk::python
