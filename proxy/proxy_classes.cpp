/*
 * Builds the host classes for proxies of Python iterables, iterators, mappings, sequences and
 * sets. Each class is built lazily by a function-local class_definer and has PythonProxy as its
 * base, except the set class, which derives from the iterable proxy class. Only bases and traits
 * are declared here; the classes add no methods of their own.
 */
#include "proxy/proxy_classes.hpp"

#include "entry/class_definer.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

// Iterable proxies of untyped items.
Any build_iterable_class() {
  return class_builder_base("PythonProxyIterable")
      .add_entry(entry_bases, I_Iterable_Generic::genericInstance(Type::untyped()), python_proxy_class())
      .defclass_impl();
}

Any build_iterator_class() {
  return class_builder_base("PythonProxyIterator")
      .add_entry(entry_bases, I_Iterator_Generic::genericInstance(Type::untyped()), python_proxy_class())
      .defclass_impl();
}

// trait_mapping marks instances as mappings to the host.
Any build_mapping_class() {
  return class_builder_base("PythonProxyMapping")
      .add_entry(entry_bases, I_MutableMap_Generic::genericInstance(Type::untyped(), Type::untyped()),
                 python_proxy_class())
      .traits(trait_mapping)
      .defclass_impl();
}

// A mutable sequence of untyped items, marked with trait_sequence.
Any build_sequence_class() {
  return class_builder_base("PythonProxySequence")
      .add_entry(entry_bases, I_MutableSequence_Generic::genericInstance(Type::untyped()), python_proxy_class())
      .traits(trait_sequence)
      .defclass_impl();
}

// The set class derives from the iterable proxy class, so it inherits what that class answers for
// iteration.
Any build_set_class() {
  return class_builder_base("PythonProxySet")
      .add_entry(entry_bases, I_MutableSet_Generic::genericInstance(Type::untyped()), python_proxy_iterable_class())
      .defclass_impl();
}

}  // namespace

Class_Generic python_proxy_iterable_class() {
  // The static definer builds the class on the first call; every later call returns that same
  // class.
  static class_definer definer("PythonProxyIterable", build_iterable_class);
  return definer.get();
}

Class_Generic python_proxy_iterator_class() {
  static class_definer definer("PythonProxyIterator", build_iterator_class);
  return definer.get();
}

Class_Generic python_proxy_mapping_class() {
  static class_definer definer("PythonProxyMapping", build_mapping_class);
  return definer.get();
}

Class_Generic python_proxy_sequence_class() {
  // Same lazy construction, for the sequence class.
  static class_definer definer("PythonProxySequence", build_sequence_class);
  return definer.get();
}

Class_Generic python_proxy_set_class() {
  // Same lazy construction, for the set class.
  static class_definer definer("PythonProxySet", build_set_class);
  return definer.get();
}

}  // namespace vesk::python
