// The proxy classes for Python iterables, iterators, mappings, sequences
// and sets.
#pragma once

#include "vesk/vesk.hpp"

namespace vesk::python {

Class_Generic python_proxy_iterable_class();
Class_Generic python_proxy_iterator_class();
Class_Generic python_proxy_mapping_class();
Class_Generic python_proxy_sequence_class();
Class_Generic python_proxy_set_class();

// A new iterator proxy over what the Python object's own __iter__ returns
// (the keys, for a mapping).
Result<Any> python_proxy_iterate(const Any& self);

}  // namespace vesk::python
