// Entering the interpreter an object belongs to. Objects of one interpreter
// are used only with its lock held; a thread that holds another
// interpreter's lock lets go of it first and takes it back at the end, so
// it never holds two.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "entry/gil.hpp"
#include "entry/interpreter_state.hpp"

namespace vesk::python {

class foreign_entry;

class owner_entry {
 public:
  // `owner` is an interpreter id (0: the main one). While only the main
  // interpreter exists this is one comparison and a gil_guard.
  explicit owner_entry(std::int64_t owner) {
    if (owner == current_interpreter_id()) [[likely]] {
      local_.emplace();
    } else {
      enter(owner);
    }
  }
  ~owner_entry() {
    if (foreign_) [[unlikely]]
      leave();
  }
  owner_entry(const owner_entry&) = delete;
  owner_entry& operator=(const owner_entry&) = delete;

  // False when the owner was closed: nothing of it may be used.
  bool entered() const noexcept { return local_.has_value() || foreign_entered(); }

 private:
  void enter(std::int64_t owner);
  void leave() noexcept;
  bool foreign_entered() const noexcept;

  std::optional<gil_guard> local_;
  foreign_entry* foreign_ = nullptr;  // owned; made only when crossing
};

// The message of the Error a use of a closed interpreter's object gives.
inline constexpr const char16_t* closed_owner_message = u"The interpreter of this object was closed.";

}  // namespace vesk::python
