// Another interpreter's objects arriving here: immutable values are copied,
// others wrapped. A nesting of tuples is read in its own interpreter into a
// flat table (each tuple once, however often it is shared) and built here
// from it, both without recursion, so that no depth overflows the stack.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/owner_entry.hpp"
#include "proxy/python_proxy.hpp"
#include "wrapper/foreign_call.hpp"
#include "wrapper/foreign_objects.hpp"
#include "wrapper/vesk_object.hpp"
#include "wrapper/wrapper_identity.hpp"

namespace vesk::python {
namespace crossing {

enum class node_kind : std::uint8_t { leaf, tuple, slice, complex_number, ellipsis, big_integer };

struct node {
  node_kind kind = node_kind::leaf;
  bool callable = false;  // leaves: what the wrapper of a proxy offers
  bool iterator = false;
  bool exception = false;  // leaves: an exception, handed over as its Error
  Any value;               // leaves
  std::string digits;     // ints beyond the host's, in hexadecimal
  double real = 0;        // complex numbers
  double imaginary = 0;
  std::size_t first = 0;  // tuples and slices: their items in `links`
  std::size_t count = 0;
};

// The copy of one value: its nodes (the root first), the items of each
// tuple and slice as node indexes, and the order to build them in (items
// before the tuples that hold them).
struct value_table {
  std::vector<node> nodes;
  std::vector<std::size_t> links;
  std::vector<std::size_t> order;
};

}  // namespace crossing

namespace {

using crossing::node;
using crossing::node_kind;
using crossing::value_table;

// Reads a value of the owner's interpreter into the table; needs its lock.
class table_reader {
 public:
  explicit table_reader(value_table& table) : table_(table) {}

  // None, or the Error of an item that converts to no host value.
  Any read(PyObject* root) {
    visit(root);
    while (failure_.is_none() && !stack_.empty()) {
      frame& top = stack_.back();
      const node& compound = table_.nodes[top.node];
      if (top.next == compound.count) {
        table_.order.push_back(top.node);
        stack_.pop_back();
        continue;
      }
      const std::size_t link = compound.first + top.next;
      PyObject* item = item_of(top.object, compound.kind, top.next);
      ++top.next;
      // visit may grow the stack: `top` is not used after it.
      const std::size_t index = visit(item);
      table_.links[link] = index;
    }
    return failure_;
  }

 private:
  struct frame {
    PyObject* object;
    std::size_t node;
    std::size_t next;
  };

  static PyObject* item_of(PyObject* object, node_kind kind, std::size_t i) {
    if (kind == node_kind::tuple) return PyTuple_GET_ITEM(object, static_cast<Py_ssize_t>(i));
    auto* slice = reinterpret_cast<PySliceObject*>(object);
    return i == 0 ? slice->start : i == 1 ? slice->stop : slice->step;
  }

  std::size_t visit(PyObject* item) {
    const std::size_t index = table_.nodes.size();
    const bool tuple = PyTuple_CheckExact(item);
    if (tuple || PySlice_Check(item)) {
      auto [known, fresh] = seen_.try_emplace(item, index);
      if (!fresh) return known->second;
      node compound;
      compound.kind = tuple ? node_kind::tuple : node_kind::slice;
      compound.count = tuple ? static_cast<std::size_t>(PyTuple_GET_SIZE(item)) : 3;
      compound.first = table_.links.size();
      table_.links.resize(table_.links.size() + compound.count);
      table_.nodes.push_back(std::move(compound));
      stack_.push_back({item, index, 0});
      return index;
    }
    node leaf;
    if (PyComplex_CheckExact(item)) {
      leaf.kind = node_kind::complex_number;
      leaf.real = PyComplex_RealAsDouble(item);
      leaf.imaginary = PyComplex_ImagAsDouble(item);
    } else if (item == Py_Ellipsis) {
      leaf.kind = node_kind::ellipsis;
    } else {
      read_leaf(item, leaf);
    }
    table_.nodes.push_back(std::move(leaf));
    return index;
  }

  void read_leaf(PyObject* item, node& leaf) {
    // An int beyond the host's crosses as its digits (hexadecimal has no
    // length limit).
    if (PyLong_CheckExact(item)) {
      int overflow = 0;
      (void)PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow != 0) {
        py_ref digits = py_ref::steal(PyNumber_ToBase(item, 16));
        const char* text = digits ? PyUnicode_AsUTF8(digits.get()) : nullptr;
        if (!text) {
          failure_ = fetch_python_error_or(String(u"The int could not be read."));
          return;
        }
        leaf.kind = node_kind::big_integer;
        leaf.digits = text;
        return;
      }
    }
    leaf.value = from_python(item);
    // An Error is a failure unless it is an exception or a host Error here
    // as a value: those cross as the exceptions they raise.
    if (auto error = Error::cast(leaf.value)) {
      leaf.exception = PyExceptionInstance_Check(item) != 0 || is_vesk_object(item);
      if (!leaf.exception) {
        failure_ = *error;
        return;
      }
    }
    if (is_python_proxy(leaf.value)) {
      leaf.callable = PyCallable_Check(item) != 0;
      leaf.iterator = PyIter_Check(item) != 0;
    }
  }

  value_table& table_;
  std::unordered_map<PyObject*, std::size_t> seen_;
  std::vector<frame> stack_;
  Any failure_;
};

PyObject* wrap_foreign(const Any& proxy, bool callable, bool iterator) {
  if (PyObject* known = live_wrapper(proxy.get())) return known;
  return wrap_foreign_value(proxy, callable, iterator);
}

// Builds the table's value here, items before their tuples.
class table_builder {
 public:
  explicit table_builder(const value_table& table) : table_(table), built_(table.nodes.size()) {}

  PyObject* build() {
    for (const std::size_t index : table_.order) {
      const node& compound = table_.nodes[index];
      if (compound.kind == node_kind::tuple) {
        py_ref tuple = py_ref::steal(PyTuple_New(static_cast<Py_ssize_t>(compound.count)));
        if (!tuple) return nullptr;
        for (std::size_t i = 0; i < compound.count; ++i) {
          PyObject* item = object_of(table_.links[compound.first + i]);
          if (!item) return nullptr;
          PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
        }
        built_[index] = std::move(tuple);
      } else {
        py_ref start = py_ref::steal(object_of(table_.links[compound.first]));
        py_ref stop = py_ref::steal(start ? object_of(table_.links[compound.first + 1]) : nullptr);
        py_ref step = py_ref::steal(stop ? object_of(table_.links[compound.first + 2]) : nullptr);
        if (!step) return nullptr;
        built_[index] = py_ref::steal(PySlice_New(start.get(), stop.get(), step.get()));
        if (!built_[index]) return nullptr;
      }
    }
    return object_of(0);
  }

 private:
  PyObject* object_of(std::size_t index) {
    const node& item = table_.nodes[index];
    switch (item.kind) {
      case node_kind::tuple:
      case node_kind::slice:
        // Only a tuple that holds itself (made through the C API) is
        // reached before it is built.
        return Py_NewRef(built_[index] ? built_[index].get() : Py_None);
      case node_kind::complex_number:
        return PyComplex_FromDoubles(item.real, item.imaginary);
      case node_kind::ellipsis:
        return Py_NewRef(Py_Ellipsis);
      case node_kind::big_integer:
        return PyLong_FromString(item.digits.c_str(), nullptr, 16);
      case node_kind::leaf:
        break;
    }
    // An exception arrives as the one its Error raises here.
    if (item.exception) return python_value_of(item.value).release();
    if (proxy_is_foreign(item.value)) return wrap_foreign(item.value, item.callable, item.iterator);
    return to_python_held(item.value);
  }

  const value_table& table_;
  std::vector<py_ref> built_;
};

}  // namespace

crossing_value::crossing_value() : table_(std::make_unique<value_table>()) {}
crossing_value::~crossing_value() = default;
crossing_value::crossing_value(crossing_value&&) noexcept = default;
crossing_value& crossing_value::operator=(crossing_value&&) noexcept = default;

Any crossing_value::read(PyObject* object) {
  *table_ = value_table();
  if (!object) object = Py_None;
  return table_reader(*table_).read(object);
}

PyObject* crossing_value::make() const {
  if (table_->nodes.empty()) return Py_None;  // immortal
  return table_builder(*table_).build();
}

std::optional<crossing_value> read_crossing(PyObject* object) {
  crossing_value value;
  if (auto error = Error::cast(value.read(object))) {
    raise_host_error(*error);
    return std::nullopt;
  }
  return value;
}

bool crosses_as_copy(PyObject* object) noexcept {
  return PyTuple_CheckExact(object) || PySlice_Check(object) || PyComplex_CheckExact(object) ||
         object == Py_Ellipsis;
}

PyObject* foreign_proxy_to_python(const Any& proxy) {
  if (PyObject* known = live_wrapper(proxy.get())) return known;
  value_table table;
  Any failure;
  bool copied = false;
  bool callable = false;
  bool iterator = false;
  {
    const owner_entry entry(proxy_owner(proxy));
    PyObject* object = entry.entered() ? proxy_pyobject(proxy) : nullptr;
    if (object && crosses_as_copy(object)) {
      copied = true;
      failure = table_reader(table).read(object);
    } else if (object) {
      callable = PyCallable_Check(object) != 0;
      iterator = PyIter_Check(object) != 0;
    }
  }
  if (auto error = Error::cast(failure)) return raise_host_error(*error);
  if (copied) return table_builder(table).build();
  // A closed owner's object is wrapped all the same: using it gives the
  // Error that says so.
  return wrap_foreign(proxy, callable, iterator);
}

}  // namespace vesk::python
