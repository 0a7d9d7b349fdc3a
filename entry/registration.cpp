// Everything the extension hands to the host at load: identifiers, the
// builders of the functions of module vesk.python, and the start-up
// handlers. The definitions below run in this order when the library is
// loaded; nothing here touches Python.
#include "callable/function_python.hpp"
#include "callable/module_python.hpp"
#include "entry/host_api.hpp"
#include "entry/identifiers.hpp"
#include "language/evaluation.hpp"
#include "language/interpreter_python.hpp"
#include "language/language_python.hpp"
#include "language/logging_bridge.hpp"
#include "proxy/proxy_classes.hpp"
#include "proxy/python_proxy.hpp"
#include "tools/resolve.hpp"
#include "tools/stub_generator.hpp"
#include "tools/stub_module.hpp"
#include "tools/thread_interrupt.hpp"

namespace vesk::python {
namespace {

// Module under which every function and property below is registered.
constexpr std::string_view k_module = "vesk.python";

// Registers the builder's function in module vesk.python at level 4.
struct module_function {
  // configure runs at once, at load, but registration waits for the Functions level, so
  // builder.function() is read only after configure has filled the builder; a returned Error
  // becomes a runtime_error thrown from the handler.
  module_function(method_builder_base& builder, void (*configure)(method_builder_base&)) {
    // The builder is captured by reference, so it must be a global that outlives loading.
    add_init_handler(InitLevel::Functions, [&builder] {
      Any registered = register_function(k_module, builder.name().toUTF8(), builder.function(false));
      if (auto error = Error::cast(registered)) throw std::runtime_error(error->message().toUTF8());
    });
    configure(builder);
  }
};

// Defines a class at level 1.
struct class_handler {
  // Only the function pointer is kept; the class it defines is discarded, as defining it is the
  // point.
  explicit class_handler(Class_Generic (*define)()) {
    add_init_handler(InitLevel::Classes, [define] { define(); });
  }
};

}  // namespace

// Identifiers are placed among the handlers because, within one file, globals are initialized in
// the order written.
const property_ident_untyped property_defaults("$$defaults");
const method_ident_untyped method_import_all_modules("$importAllModules");
const field_ident_untyped field_sign("$_sign");

namespace {

const class_handler g_function_python(function_python_class);

}  // namespace

// A function-local static of String elements, built on its first call, so callers in other files
// get it whatever order globals start in.
List_Generic& pending_sys_paths() {
  static List_Generic paths(Type::of(String::getClass()));
  return paths;
}

namespace {

// Made at load, as its place in this sequence says.
[[maybe_unused]] const List_Generic& g_pending_sys_paths = pending_sys_paths();

// Appends run_logging_bridge at the Scripts level straight to the handler list; the bool only
// makes the lambda run at load.
const bool g_logging_bridge = [] {
  init_handlers_unsafe().emplace_back(InitLevel::Scripts, run_logging_bridge);
  return true;
}();

const class_handler g_language_python(language_python_class);

// Each builder is defined before its module_function, which keeps a reference and configures it in
// its constructor.
method_builder_base g_evaluate("evaluate");
const module_function g_evaluate_handler(g_evaluate, [](method_builder_base& builder) {
  // Three defaults, as many as the names after code in the signature.
  builder.assign_func(&evaluate)
      .assign_defaults({Any(), Any(), Any()})
      .signature("code, locals, globals, outLocals")
      .assign_doc("Evaluates Python code.");
});

method_builder_base g_evaluate_expr("evaluate_expr");
const module_function g_evaluate_expr_handler(g_evaluate_expr, [](method_builder_base& builder) {
  // Two defaults, for locals and globals.
  builder.assign_func(&evaluate_expr)
      .assign_defaults({Any(), Any()})
      .signature("code, locals, globals")
      .assign_doc("Evaluates Python expression.");
});

method_builder_base g_evaluate_method("evaluate_method");
const module_function g_evaluate_method_handler(g_evaluate_method, [](method_builder_base& builder) {
  // Like evaluate, with self first.
  builder.assign_func(&language_python_evaluate_method)
      .assign_defaults({Any(), Any(), Any()})
      .signature("self, code, locals, globals, outLocals")
      .assign_doc("Evaluates Python method.");
});

property_builder g_doc("doc");
const bool g_doc_handler = [] {
  // The property is registered at the Properties level; its getter value below is set at load,
  // before that.
  add_init_handler(InitLevel::Properties, [] {
    Any registered = register_property(k_module, "doc", g_doc.property());
    if (auto error = Error::cast(registered)) throw std::runtime_error(error->message().toUTF8());
  });
  g_doc.assign_getter_value(String(u"Interface to Python language."));
  return true;
}();

const class_handler g_module_python(module_python_class);
const class_handler g_interpreter_python(interpreter_python_class);

}  // namespace

const field_ident_untyped field_pyobj("$_pyobj");

namespace {

const class_handler g_python_proxy(python_proxy_class);
const class_handler g_python_proxy_iterable(python_proxy_iterable_class);
const class_handler g_python_proxy_iterator(python_proxy_iterator_class);
const class_handler g_python_proxy_mapping(python_proxy_mapping_class);
const class_handler g_python_proxy_sequence(python_proxy_sequence_class);
const class_handler g_python_proxy_set(python_proxy_set_class);

method_builder_base g_add_sys_path("python_add_sys_path");
const module_function g_add_sys_path_handler(g_add_sys_path, [](method_builder_base& builder) {
  // Adapts python_add_sys_path to a String argument and the Union result the builder takes.
  builder.assign_func([](const String& path) -> Union<None, Lazy<None>, Error> { return python_add_sys_path(path); })
      .signature("path")
      .assign_doc("Adds a path to sys.path once.");
});

method_builder_base g_generate_stubs("python_generate_stubs");
const module_function g_generate_stubs_handler(g_generate_stubs, [](method_builder_base& builder) {
  builder
      .assign_func([](const Any& module) -> Union<String, Error> {
        // An Error from looking up the stub module is returned as the result.
        const Any found = python_stub_module(module);
        if (const auto error = Error::cast(found)) return *error;
        // Any found value that is not an Error is taken as a Module.
        return python_generate_stubs(*Module::cast(found));
      })
      .signature("module")
      .assign_doc("Generates Python stubs for the given VESK module.");
});

method_builder_base g_resolve("python_resolve");
const module_function g_resolve_handler(g_resolve, [](method_builder_base& builder) {
  builder.assign_func(&python_resolve).signature("path").assign_doc("Imports python module or object.");
});

method_builder_base g_thread_id("python_thread_id");
const module_function g_thread_id_handler(g_thread_id, [](method_builder_base& builder) {
  // An empty signature: it takes no arguments.
  builder.assign_func(&python_thread_id).signature("").assign_doc("Gives the Python thread identifier of the calling thread.");
});

method_builder_base g_interrupt("python_interrupt");
const module_function g_interrupt_handler(g_interrupt, [](method_builder_base& builder) {
  // The thread id is passed to python_interrupt, whose result says whether Python code was running
  // there.
  builder.assign_func(&python_interrupt)
      .signature("thread_id")
      .assign_doc("Raises KeyboardInterrupt in the Python code a thread runs; whether it runs any.");
});

}  // namespace
}  // namespace vesk::python
