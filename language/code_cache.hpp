// Compiled code objects by exact program text, so that evaluating the same
// text again skips the compiler. Bounded; entries are dropped oldest first.
#pragma once

#include <Python.h>

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "bridge/py_ref.hpp"
#include "vesk/spinlock.hpp"

namespace vesk::python {

class code_cache {
 public:
  explicit code_cache(std::size_t capacity) : capacity_(capacity) {}
  code_cache(const code_cache&) = delete;
  code_cache& operator=(const code_cache&) = delete;

  // The code object for the text, compiled on a miss (filename "<string>",
  // `mode` Py_eval_input or Py_file_input); null with the compiler's
  // exception set when it does not compile. Needs the interpreter lock.
  py_ref compile(const std::string& text, int mode);

  std::size_t size() const;

 private:
  struct entry {
    py_ref code;
    std::list<std::string>::iterator age;
  };
  std::size_t capacity_;
  mutable spinlock lock_;
  std::list<std::string> ages_;  // most recently used first
  std::unordered_map<std::string, entry> entries_;
};

}  // namespace vesk::python
