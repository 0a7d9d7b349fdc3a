/*
 * Defines the InterpreterPython host class, whose instances each hold their own Python
 * sub-interpreter behind a shared pointer. Its $__init__ creates a sub_interpreter and stores it
 * in the instance. Each evaluating method copies that pointer out under the instance's mutex,
 * enters the interpreter through interpreter_entry and runs one of the evaluation.hpp functions,
 * or python_resolve, inside it. close asks the interpreter itself to close but leaves the pointer
 * stored, so later calls reach a closed interpreter and get an Error. The class is built once, on
 * first request, through class_definer.
 */
#include "language/interpreter_python.hpp"

#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "entry/class_definer.hpp"
#include "entry/sub_interpreter.hpp"
#include "language/evaluation.hpp"
#include "tools/resolve.hpp"

namespace vesk::python {
namespace {

// Holds its interpreter; the last share going closes it.
class interpreter_python_instance final : public object_value_instance {
 public:
  using object_value_instance::object_value_instance;

  // Returns a copy of the pointer taken under the lock, so the caller holds its own share even if
  // set replaces the stored one concurrently.
  std::shared_ptr<sub_interpreter> get() const {
    std::lock_guard guard(lock_);
    return interpreter_;
  }
  // Replacing a started interpreter drops only this instance's share of the old one; any
  // in_interpreter call still holding a copy keeps it alive until that call returns.
  void set(std::shared_ptr<sub_interpreter> interpreter) {
    std::lock_guard guard(lock_);
    interpreter_ = std::move(interpreter);
  }

 private:
  // Mutable so that the const get can lock it.
  mutable std::mutex lock_;
  std::shared_ptr<sub_interpreter> interpreter_;
};

// Registered as the class's allocator below, so InterpreterPython instances are
// interpreter_python_instance objects, which is the exact type instance_of tests for.
Any allocate_interpreter(const Class_Generic& cls) { return Any(Any::fresh, new interpreter_python_instance(cls)); }

// Compares typeid exactly rather than casting, so any other object type, including a subclass,
// yields null; an empty Any also yields null.
const interpreter_python_instance* instance_of(const Any& self) {
  const object_value* raw = self.get();
  if (!raw || typeid(*raw) != typeid(interpreter_python_instance)) return nullptr;
  return static_cast<const interpreter_python_instance*>(raw);
}

// Each call makes a new sub_interpreter, so running $__init__ again replaces the first one. On
// failure the variant holds a message string, which becomes the Error, and the instance keeps
// whatever it held before.
Any start(const Any& self) {
  const interpreter_python_instance* instance = instance_of(self);
  if (!instance) return Error(String(u"Not an InterpreterPython."));
  auto made = sub_interpreter::create();
  if (auto* failure = std::get_if<std::string>(&made)) return Error(String::fromUTF8(*failure));
  const_cast<interpreter_python_instance*>(instance)->set(std::move(std::get<0>(made)));
  return {};
}

// Runs `body` in the interpreter of `self`; the calling thread's own lock,
// if it holds one, is let go of meanwhile.
template <class Body>
Any in_interpreter(const Any& self, Body&& body) {
  const interpreter_python_instance* instance = instance_of(self);
  // This copy keeps the interpreter alive for the whole body, even if start replaces it on self
  // meanwhile.
  std::shared_ptr<sub_interpreter> interpreter = instance ? instance->get() : nullptr;
  if (!interpreter) return Error(String(u"The interpreter was not started."));
  const interpreter_entry entry(*interpreter);
  // A stored interpreter that close has ended still fails here, giving this Error and not the "not
  // started" one.
  if (!entry.entered()) return Error(String(u"The interpreter was closed."));
  return std::forward<Body>(body)();
}

// Unlike in_interpreter, a never-started instance or a non-InterpreterPython self is not an error
// here: both return None.
Any close(const Any& self) {
  const interpreter_python_instance* instance = instance_of(self);
  std::shared_ptr<sub_interpreter> interpreter = instance ? instance->get() : nullptr;
  if (!interpreter) return {};
  // The refusal is an optional message; when present the interpreter stays open and the message
  // becomes the Error.
  if (auto refusal = interpreter->close()) return Error(String::fromUTF8(*refusal));
  return {};
}

Any build_interpreter_python_class() {
  return class_builder_base("InterpreterPython")
      .add_entry(entry_module, "vesk.python")
      .add_entry(entry_doc,
                 "An isolated Python interpreter with its own lock: evaluations in different interpreters run in "
                 "parallel. Host objects are shared between interpreters; Python objects of one reach another as "
                 "wrappers of their host proxies. Closed by close() or when the last reference goes.")
      .add_entry(entry_example, "Python",
                 "i = vesk.python.InterpreterPython()\ni.evaluate_expr('sum(range(10))', None, None)\ni.close()")
      .add_entry(entry_methods,
                 method_builder_base("$__init__")
                     .assign_func([](const Any& self) -> Any { return start(self); })
                     .signature("self"),
                 method_builder_base("evaluate")
                     .assign_func([](const Any& self, const String& code, const optional_map& locals,
                                     const optional_map& globals, const optional_mutable_map& out_locals) -> Any {
                       // The lambda captures its arguments by reference; this is sound because
                       // in_interpreter runs it before returning.
                       return in_interpreter(self, [&] { return Any(evaluate(code, locals, globals, out_locals)); });
                     })
                     .assign_defaults({Any(), Any(), Any()})
                     .signature("self, code, locals, globals, outLocals")
                     .assign_doc("Evaluates Python code in this interpreter."),
                 method_builder_base("evaluate_expr")
                     .assign_func([](const Any& self, const String& code, const optional_map& locals,
                                     const optional_map& globals) -> Any {
                       return in_interpreter(self, [&] { return Any(evaluate_expr(code, locals, globals)); });
                     })
                     .assign_defaults({Any(), Any()})
                     .signature("self, code, locals, globals")
                     .assign_doc("Evaluates a Python expression in this interpreter."),
                 method_builder_base("evaluate_method")
                     .assign_func([](const Any& self, const Any& method_self, const String& code,
                                     const optional_map& locals, const optional_map& globals,
                                     const optional_mutable_map& out_locals) -> Any {
                       // method_self becomes `self` inside the evaluated body; the outer self only
                       // picks the interpreter.
                       return in_interpreter(self, [&] {
                         return Any(language_python_evaluate_method(method_self, code, locals, globals, out_locals));
                       });
                     })
                     .assign_defaults({Any(), Any(), Any()})
                     .signature("self, methodSelf, code, locals, globals, outLocals")
                     .assign_doc("Evaluates a Python method body in this interpreter."),
                 method_builder_base("resolve")
                     .assign_func([](const Any& self, const String& path) -> Any {
                       // The path is resolved while this interpreter is entered, so any import it
                       // triggers happens in this interpreter.
                       return in_interpreter(self, [&] { return Any(python_resolve(path)); });
                     })
                     .signature("self, path")
                     .assign_doc("Imports a Python module or object in this interpreter."),
                 method_builder_base("close")
                     .assign_func([](const Any& self) -> Any { return close(self); })
                     .signature("self")
                     .assign_doc("Ends the interpreter; an Error while a thread is in it."))
      .allocator(allocate_interpreter)
      .defclass_impl();
}

}  // namespace

// The definer is a function-local static, so the class is built on the first call only; C++ makes
// that first initialisation thread-safe.
Class_Generic interpreter_python_class() {
  static class_definer definer("InterpreterPython", build_interpreter_python_class);
  return definer.get();
}

}  // namespace vesk::python
