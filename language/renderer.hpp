// Host values written as Python source.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

// The value as Python source text (a String), or an Error for a value that
// has no written form (boxed and external values, classes no module names).
// Texts, lists, maps, sets, tuples, numbers and byte arrays read back in
// Python as equal values; inf and nan come out as the bare words, which
// Python does not read back. Takes the interpreter lock where it needs
// Python (texts and proxied Python objects).
Any render_python_code(const Any& value);

}  // namespace vesk::python
