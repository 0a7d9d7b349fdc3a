#include "bridge/error_origin.hpp"

#include <mutex>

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
  explicit python_origin(PyObject* exception) : exception_(Py_NewRef(exception)), owner_(current_interpreter_id()) {}
  // Errors die on any thread, perhaps under a host lock: never wait for
  // the interpreter lock here.
  ~python_origin() override { release_reference_in(owner_, exception_); }
  python_origin(const python_origin&) = delete;
  python_origin& operator=(const python_origin&) = delete;

  // The exception, when it belongs to the interpreter whose lock the caller
  // holds; else null: another interpreter raises the host error instead.
  PyObject* exception() const noexcept { return owner_ == current_interpreter_id() ? exception_ : nullptr; }

  // The exception described for other interpreters: made once, in the
  // exception's own (the caller's lock let go meanwhile); null once that
  // interpreter is closed. Never made under the lock here, which a thread
  // waiting for an interpreter lock must not hold.
  std::shared_ptr<const foreign_exception> description() const {
    {
      const std::lock_guard guard(lock_);
      if (description_) return description_;
    }
    std::shared_ptr<const foreign_exception> made;
    {
      const owner_entry gil(owner_);
      if (!gil.entered()) return nullptr;
      made = describe_exception(exception_);
    }
    const std::lock_guard guard(lock_);
    if (!description_) description_ = made;
    return description_;
  }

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
  static String text_of(PyObject* text) {
    const auto converted = String::cast(from_python(text));
    return converted ? *converted : String();
  }

  PyObject* exception_;
  std::int64_t owner_;
  mutable std::mutex lock_;
  mutable std::shared_ptr<const foreign_exception> description_;  // the interpreter the exception belongs to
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

std::shared_ptr<const foreign_exception> foreign_description_of(const Error& error) {
  const auto origin = std::dynamic_pointer_cast<const python_origin>(error.origin());
  if (!origin || origin->exception()) return nullptr;
  return origin->description();
}

}  // namespace vesk::python
