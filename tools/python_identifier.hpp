// Which host names Python can write as they are.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

// In keyword.kwlist.
bool python_is_keyword(const String& name);

// A name Python's grammar takes (str.isidentifier), keywords included, and
// reads as itself (NFKC normalisation leaves it as it is).
bool python_is_identifier(const String& name);

// A name a stub can define or use: an identifier that is no keyword.
inline bool python_is_writable_name(const String& name) {
  return python_is_identifier(name) && !python_is_keyword(name);
}

// A dotted name ("python.collections.abc") whose every part is writable.
bool python_is_dotted_name(const String& name);

}  // namespace vesk::python
