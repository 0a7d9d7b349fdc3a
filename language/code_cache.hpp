// Compiled code objects by exact program text, so that evaluating the same
// text again skips the compiler. Bounded by the number of programs and by
// their total text size; entries are dropped oldest first, and a program
// too large for its share of the budget is never kept.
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
  // Keys longer than a sixteenth of `max_bytes` are not kept.
  code_cache(std::size_t max_entries, std::size_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes), max_key_bytes_(max_bytes / 16) {}
  code_cache(const code_cache&) = delete;
  code_cache& operator=(const code_cache&) = delete;

  // The code object kept under `key` (the program's text, with whatever
  // else decides its compilation), else the one `compile` makes: null with
  // its exception set when it does not compile. Needs the interpreter lock.
  template <class Compile>
  py_ref get(const std::string& key, Compile&& compile) {
    if (py_ref found = find(key)) return found;
    py_ref code = std::forward<Compile>(compile)();
    if (code) keep(key, code);
    return code;
  }

  std::size_t size() const;
  // The total size of the keys kept.
  std::size_t bytes() const;

 private:
  struct entry {
    py_ref code;
    std::list<const std::string*>::iterator age;
  };
  py_ref find(const std::string& key);
  void keep(const std::string& key, const py_ref& code);

  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t max_key_bytes_;
  mutable spinlock lock_;
  std::size_t bytes_ = 0;
  std::list<const std::string*> ages_;  // the keys of entries_, most recently used first
  std::unordered_map<std::string, entry> entries_;
};

// The cache of the evaluation entries: lives as long as the process, since
// its code objects must not be released after the interpreter stops being
// usable at exit.
code_cache& evaluation_code_cache();

}  // namespace vesk::python
