#include "bridge/error_origin.hpp"

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "bridge/python_lookup.hpp"
#include "entry/deferred_release.hpp"
#include "entry/gil.hpp"
#include "entry/interpreter_state.hpp"
#include "entry/owner_entry.hpp"
#include "entry/python_activity.hpp"

namespace vesk::python {
namespace {

class python_origin final : public error_origin {
 public:
  explicit python_origin(PyObject* exception)
      : exception_(Py_NewRef(exception)), owner_(current_interpreter_id()), interrupt_(interrupt_type(exception)) {}
  // Errors die on any thread, perhaps under a host lock: never wait for
  // the interpreter lock here.
  ~python_origin() override { release_reference_in(owner_, exception_); }
  python_origin(const python_origin&) = delete;
  python_origin& operator=(const python_origin&) = delete;

  // The exception, when it belongs to the interpreter whose lock the caller
  // holds; else null: another interpreter raises the host error instead.
  PyObject* exception() const noexcept { return owner_ == current_interpreter_id() ? exception_ : nullptr; }

  // The interrupt's type, when the exception is one and belongs to another
  // interpreter than the caller's.
  PyObject* foreign_interrupt() const noexcept { return owner_ == current_interpreter_id() ? nullptr : interrupt_; }

  // "ValueError" for builtins, else the module and the qualified name.
  String type_name() const override {
    const owner_entry gil(owner_);
    if (!gil.entered()) return {};
    PyTypeObject* type = Py_TYPE(exception_);
    py_ref name = py_ref::steal(PyType_GetFullyQualifiedName(type));
    String result = name ? text_of(name.get()) : String();
    clear_python_error();
    return result;
  }

  // Python's own report, as an uncaught exception prints it.
  String report() const override {
    const owner_entry gil(owner_);
    if (!gil.entered()) return {};
    PyObject* format = format_exception();
    py_ref lines = py_ref::steal(format ? PyObject_CallOneArg(format, exception_) : nullptr);
    py_ref empty = py_ref::steal(PyUnicode_FromString(""));
    py_ref joined = py_ref::steal(lines && empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
    String result = joined ? text_of(joined.get()) : String();
    clear_python_error();
    return result;
  }

 private:
  // The interrupts that stop a program rather than fail an operation; their
  // types are static, one for all interpreters.
  static PyObject* interrupt_type(PyObject* exception) noexcept {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    for (PyObject* interrupt : {PyExc_KeyboardInterrupt, PyExc_SystemExit, PyExc_GeneratorExit}) {
      if (type == interrupt) return interrupt;
    }
    return nullptr;
  }

  static String text_of(PyObject* text) {
    const auto converted = String::cast(from_python(text));
    return converted ? *converted : String();
  }

  PyObject* exception_;
  std::int64_t owner_;  // the interpreter the exception belongs to
  PyObject* interrupt_;  // a static type, or null
};

}  // namespace

void attach_python_origin(const Error& error, PyObject* exception) {
  error.setOrigin(std::make_shared<python_origin>(exception));
}

PyObject* python_origin_of(const Error& error) {
  const auto origin = std::dynamic_pointer_cast<const python_origin>(error.origin());
  return origin ? origin->exception() : nullptr;
}

}  // namespace vesk::python

namespace vesk::python {

PyObject* foreign_interrupt_type_of(const Error& error) {
  const auto origin = std::dynamic_pointer_cast<const python_origin>(error.origin());
  return origin ? origin->foreign_interrupt() : nullptr;
}

}  // namespace vesk::python
