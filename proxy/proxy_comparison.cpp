// Ordering of proxies: Python's own comparison of the two objects.
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "bridge/conversion.hpp"
#include "bridge/error_origin.hpp"
#include "callable/compile_function.hpp"
#include "entry/gil.hpp"
#include "entry/interpreter_state.hpp"
#include "entry/owner_entry.hpp"
#include "entry/python_activity.hpp"
#include "proxy/proxy_members.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

constexpr const char16_t* helper_source =
    u"def cmp(a, b):\n    if a > b:\n        return 1\n    else:\n        if a < b:\n            return -1\n    return 0";

// The compiled helper, kept for the life of the process. Guarded by the
// interpreter lock rather than a one-time guard: compiling runs Python code,
// which may hand the lock to another thread, and that thread must not then
// wait on a guard we hold. Two threads may both compile; the first to
// finish keeps its function.
interpreter_local<Any> g_helper;

Any& helper_holder() { return g_helper.get(); }

// The helper's Python function (borrowed), or the Error of compiling it.
// Needs the interpreter lock.
std::pair<PyObject*, Any> comparison_helper() {
  Any& holder = helper_holder();
  if (holder.is_none()) {
    Any compiled = compile_python_function(String(helper_source));
    if (Error::cast(compiled)) return {nullptr, compiled};
    if (holder.is_none()) holder = compiled;
  }
  return {proxy_pyobject(holder), {}};
}

// The first of <, > and == that the type's own comparison answers True; an
// Error when one of them raises.
std::optional<Any> compare_by_slot(PyObject* a, PyObject* b) {
  richcmpfunc compare = Py_TYPE(a)->tp_richcompare;
  if (!compare) return std::nullopt;
  constexpr std::array<std::pair<int, std::int64_t>, 3> orders{{{Py_LT, -1}, {Py_GT, 1}, {Py_EQ, 0}}};
  for (const auto& [operation, order] : orders) {
    py_ref answer = py_ref::steal(compare(a, b, operation));
    if (answer.get() == Py_True) return Integer(order);
    if (!answer) return Any(take_python_failure());
  }
  return std::nullopt;
}

}  // namespace

Any compare_proxy(const Any& proxy, const Any& other) {
  const auto by_identity = [&] { return Integer(object_id(proxy) - object_id(other)); };
  if (!internal::cast_object(other, python_proxy_class())) return by_identity();
  // Objects of two interpreters have no order but by identity.
  if (proxy_owner(proxy) != proxy_owner(other)) return by_identity();
  const owner_entry gil(proxy_owner(proxy));
  if (!gil.entered()) return closed_owner_error();
  PyObject* a = proxy_pyobject(proxy);
  PyObject* b = proxy_pyobject(other);
  if (!a || !b) return by_identity();
  if (a == b) return Integer(0);
  if (auto order = compare_by_slot(a, b)) return *order;
  auto [helper, failure] = comparison_helper();
  if (!helper) return failure.is_none() ? Any(Error(String(u"Unable to call helper function."))) : failure;
  py_ref result = py_ref::steal(PyObject_CallFunctionObjArgs(helper, a, b, nullptr));
  if (!result) return take_python_failure();
  return result_cast<Integer>(from_python(result.get()));
}

Error take_python_failure() {
  py_ref exception = py_ref::steal(PyErr_GetRaisedException());
  if (exception && PyObject_IsInstance(exception.get(), PyExc_Exception) == 1) {
    if (auto error = Error::cast(from_python(exception.get()))) return *error;
  }
  clear_python_error();
  // An exception outside Exception (an interrupt) is named by its type.
  std::u16string text = u"The comparison failed.";
  if (exception) {
    text = String::fromUTF8(Py_TYPE(exception.get())->tp_name).str();
    py_ref detail = py_ref::steal(PyObject_Str(exception.get()));
    const char* detail_text = detail ? PyUnicode_AsUTF8(detail.get()) : nullptr;
    if (!detail_text) clear_python_error();
    if (detail_text && *detail_text) text += u": " + String::fromUTF8(detail_text).str();
  }
  Error error{String(text)};
  if (exception) attach_python_origin(error, exception.get());
  return error;
}

}  // namespace vesk::python
