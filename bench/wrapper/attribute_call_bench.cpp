// Python calling a host function, reading a host property and calling a
// host method with a keyword argument, each beside the same work bound with
// pybind11 and nanobind and beside the raw C-API form (the floor). Each
// iteration runs a Python loop of loop_count steps; the rates are per step.
#include <benchmark/benchmark.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"

#ifdef VESK_BENCH_NANOBIND
#include "nanobind/call_targets.hpp"
#endif

namespace py = pybind11;

namespace vesk::python {
namespace {

// Python steps per benchmark iteration; loop multiplies it by the iteration count for
// SetItemsProcessed, so 200 iterations report 200000 items.
constexpr long loop_count = 1000;

// Compiled once into the fixture's globals. Each function takes the target and the step count, so
// every binding runs the same loop bytecode and only the call, read or keyword call differs. order
// passes item and price by position and quantity by keyword, which exercises each binding's
// keyword path.
constexpr const char* loops_code =
    "def run(f, n):\n"
    "    for i in range(n):\n"
    "        f(i, i)\n"
    "def read(o, n):\n"
    "    for i in range(n):\n"
    "        o.x\n"
    "def order(c, n):\n"
    "    for i in range(n):\n"
    "        c.add('tea', 2.5, quantity=3)\n";

// The x given to every point, by field, by default member or by make_nanobind_targets, so all read
// cases return the same int.
constexpr std::int64_t x_value = 7;

// Body of host_add and pybind_add; raw_add and nb_add repeat its addition.
std::int64_t add_numbers(std::int64_t a, std::int64_t b) { return a + b; }

// The floor: a METH_FASTCALL builtin doing the same addition.
PyObject* raw_add(PyObject* /*self*/, PyObject* const* arguments, Py_ssize_t count) {
  // METH_FASTCALL hands over a C array and a count with no tuple, so the arity is checked by hand.
  if (count != 2) {
    PyErr_SetString(PyExc_TypeError, "raw_add takes two arguments");
    return nullptr;
  }
  // A failed conversion leaves an exception set, which the single PyErr_Occurred check catches.
  const long long a = PyLong_AsLongLong(arguments[0]);
  const long long b = PyLong_AsLongLong(arguments[1]);
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(a + b);
}

// The cast through void(*)() passes the fastcall signature as PyCFunction; METH_FASTCALL tells
// CPython the real signature.
PyMethodDef raw_add_def = {"raw_add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raw_add)),
                           METH_FASTCALL, "Adds two integers."};

// The floor for attributes: a minimal type whose x is a getset, so that
// o.x goes through the generic tp_getattro to a C getter.
struct raw_point {
  PyObject_HEAD
  long long x;
};

PyObject* raw_point_x(PyObject* self, void* /*closure*/) {
  return PyLong_FromLongLong(reinterpret_cast<raw_point*>(self)->x);
}

// Both arrays end in a zeroed sentinel entry that CPython uses to find their end. A null setter
// makes x read-only.
PyGetSetDef raw_point_getset[] = {{"x", raw_point_x, nullptr, "The x value.", nullptr}, {}};
PyType_Slot raw_point_slots[] = {{Py_tp_getset, raw_point_getset}, {0, nullptr}};
PyType_Spec raw_point_spec = {"bench.RawPoint", sizeof(raw_point), 0, Py_TPFLAGS_DEFAULT, raw_point_slots};

// The floor for keyword calls: a METH_FASTCALL | METH_KEYWORDS method
// binding add(item, price, quantity=1) by hand.
struct raw_cart {
  PyObject_HEAD
};

// Filled by the fixture with interned strings, so keyword names match by pointer. The order item,
// price, quantity is also the positional order, so slot i serves both.
PyObject* g_raw_cart_names[3] = {};  // interned item, price, quantity

// Positional values are arguments[0..count) and keyword values follow at arguments[count + j],
// with their names in the tuple names. For add('tea', 2.5, quantity=3), count is 2, names is
// ('quantity',), and arguments[2] lands in slot 2.
PyObject* raw_cart_add(PyObject* /*self*/, PyObject* const* arguments, Py_ssize_t count, PyObject* names) {
  // Null marks a parameter not yet given, which the missing and duplicate checks rely on.
  PyObject* values[3] = {};
  if (count > 3) return PyErr_Format(PyExc_TypeError, "add() takes at most 3 arguments");
  for (Py_ssize_t i = 0; i < count; ++i) values[i] = arguments[i];
  // names is null when the call has no keywords.
  const Py_ssize_t named = names ? PyTuple_GET_SIZE(names) : 0;
  for (Py_ssize_t j = 0; j < named; ++j) {
    PyObject* name = PyTuple_GET_ITEM(names, j);
    // Names in code are interned: identity first, text only when that fails.
    int slot = 0;
    while (slot < 3 && name != g_raw_cart_names[slot]) ++slot;
    // Falls back to comparing text for an equal name that is not the interned object, such as one
    // built at run time.
    if (slot == 3) {
      slot = 0;
      while (slot < 3 && PyUnicode_Compare(name, g_raw_cart_names[slot]) != 0) ++slot;
    }
    // Rejects an unknown name and one already filled by position or an earlier keyword, e.g.
    // add('tea', 2.5, item='x').
    if (slot == 3 || values[slot]) return PyErr_Format(PyExc_TypeError, "add() got an unexpected argument %R", name);
    values[slot] = arguments[count + j];
  }
  // item and price have no default; only quantity may stay null, and it becomes 1 below.
  if (!values[0] || !values[1]) return PyErr_Format(PyExc_TypeError, "add() misses an argument");
  if (!PyUnicode_Check(values[0])) return PyErr_Format(PyExc_TypeError, "add() takes a str item");
  // -1.0 signals an error only with an exception set, so a real price of -1.0 passes.
  const double price = PyFloat_AsDouble(values[1]);
  if (price == -1.0 && PyErr_Occurred()) return nullptr;
  // Defaults to 1 like the other bindings; the benchmark's 'tea', 2.5, quantity=3 gives 7.5.
  const long long quantity = values[2] ? PyLong_AsLongLong(values[2]) : 1;
  if (quantity == -1 && PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(PyUnicode_GET_LENGTH(values[0]) == 0 ? 0.0 : price * static_cast<double>(quantity));
}

PyMethodDef raw_cart_methods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raw_cart_add)), METH_FASTCALL | METH_KEYWORDS,
     "Prices a line of the order."},
    {}};
PyType_Slot raw_cart_slots[] = {{Py_tp_methods, raw_cart_methods}, {0, nullptr}};
PyType_Spec raw_cart_spec = {"bench.RawCart", sizeof(raw_cart), 0, Py_TPFLAGS_DEFAULT, raw_cart_slots};

// Same rule as raw_cart_add and the host and nanobind carts: an empty item prices to 0.0, so every
// form does the same work.
double price_line(const std::string& item, double price, std::int64_t quantity) {
  return item.empty() ? 0.0 : price * static_cast<double>(quantity);
}

struct bound_point {
  std::int64_t x = x_value;
};

struct bound_cart {};

const field_ident_untyped f_x("$x");

// A host class whose property x is its field x.
Class_Generic host_point_class() {
  // A function-local static defines the class once however often it is asked for. x is bound
  // straight to the field, which is what BM_ReadProperty_Host measures.
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Point")
          .add_entry(entry_field, field_builder("$x", Type::of(Integer::getClass()), "The x value."))
          .add_entry(entry_properties, property_builder("x").assign_getter_field("$x", Type::of(Integer::getClass())))
          .add_entry(entry_module, "bench")
          .defclass_impl());
  return cls;
}

// The same with a getter of its own that reads the field.
Class_Generic host_computed_point_class() {
  // x goes through a lambda that reads the field, compared in BM_ReadProperty_HostComputed with
  // the direct field getter.
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("ComputedPoint")
          .add_entry(entry_field, field_builder("$x", Type::of(Integer::getClass()), "The x value."))
          .add_entry(entry_properties,
                     property_builder("x").assign_getter([](const Any& self) { return self.fieldValue(f_x); }))
          .add_entry(entry_module, "bench")
          .defclass_impl());
  return cls;
}

// A host class whose method add(item, price, quantity=1) prices a line.
Class_Generic host_cart_class() {
  // The signature names the parameters so that Python can pass quantity by keyword; the one
  // default gives it 1.
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("Cart")
          .add_entry(entry_methods,
                     method_builder_base("add")
                         .assign_func([](const Any& /*self*/, const String& item, double price, std::int64_t quantity) {
                           return item.isEmpty() ? 0.0 : price * static_cast<double>(quantity);
                         })
                         .signature("item, price, quantity")
                         .assign_defaults({Integer(1)}))
          .add_entry(entry_module, "bench")
          .defclass_impl());
  return cls;
}

// Everything the cases share, made once: pybind11 registers a C++ type only
// once per process. Kept to the end of the process on purpose, since the
// interpreter is never finalised and Python objects must not be released
// after it stops.
struct fixture {
  // Only holds the pybind11 classes; it is never imported.
  py::module_ module = py::reinterpret_steal<py::module_>(PyModule_New("bench_pybind"));
  // run, read and order come from loops_code; the remaining members are their targets, one per
  // binding and case.
  py::object run;
  py::object read;
  py::object order;
  py::object host_add;
  py::object pybind_add;
  py::object raw_add;
  py::object host_point;
  py::object host_computed_point;
  py::object pybind_point;
  py::object raw_point_object;
  py::object host_cart;
  py::object pybind_cart;
  py::object raw_cart_object;
  py::object nanobind_add;
  py::object nanobind_point;
  py::object nanobind_cart;

  // Runs under the lock, since shared() is first called by loop after its gil_guard.
  fixture() {
    py::dict globals;
    // Gives the compiled code the interpreter's builtins, where range is found.
    globals["__builtins__"] = py::handle(PyEval_GetBuiltins());
    // Running the code defines run, read and order in globals; a failure leaves the exception set
    // for error_already_set.
    const py_ref code = py_ref::steal(Py_CompileString(loops_code, "<bench>", Py_file_input));
    if (!code) throw py::error_already_set();
    const py_ref done = py_ref::steal(PyEval_EvalCode(code.get(), globals.ptr(), globals.ptr()));
    if (!done) throw py::error_already_set();
    run = globals["run"];
    read = globals["read"];
    order = globals["order"];

    // to_python returns a new reference, so reinterpret_steal takes it over with no extra
    // increment.
    host_add = py::reinterpret_steal<py::object>(to_python(make_native_function(&add_numbers, String(u"add"))));
    // Wraps the same function pointer, so the host and pybind11 cases run the same C++.
    pybind_add = py::cpp_function(&add_numbers);
    raw_add = py::reinterpret_steal<py::object>(PyCFunction_New(&raw_add_def, nullptr));

    // create() makes the instance and setFieldValue gives $x its value, which both getters then
    // read.
    const Any point = host_point_class().create();
    point.setFieldValue(f_x, Integer(x_value));
    host_point = py::reinterpret_steal<py::object>(to_python(point));
    const Any computed_point = host_computed_point_class().create();
    computed_point.setFieldValue(f_x, Integer(x_value));
    host_computed_point = py::reinterpret_steal<py::object>(to_python(computed_point));
    // pybind11 accepts this registration once per process, hence the single shared fixture.
    py::class_<bound_point>(module, "Point").def_property_readonly("x", [](const bound_point& p) { return p.x; });
    pybind_point = py::cast(bound_point{});
    const py::object raw_type = py::reinterpret_steal<py::object>(PyType_FromSpec(&raw_point_spec));
    // The instance holds its own reference to its heap type, so the type outlives raw_type's
    // release here; x is written just after.
    raw_point_object = py::reinterpret_steal<py::object>(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(raw_type.ptr()), 0));
    reinterpret_cast<raw_point*>(raw_point_object.ptr())->x = x_value;

    host_cart = py::reinterpret_steal<py::object>(to_python(host_cart_class().create()));
    py::class_<bound_cart>(module, "Cart")
        .def(py::init<>())
        .def("add", [](const bound_cart& /*self*/, const std::string& item, double price,
                       std::int64_t quantity) { return price_line(item, price, quantity); },
             py::arg("item"), py::arg("price"), py::arg("quantity") = 1);
    pybind_cart = py::cast(bound_cart{});
    const char* const cart_names[] = {"item", "price", "quantity"};
    // Must be filled before order first reaches raw_cart_add, which matches names against these
    // pointers.
    for (int i = 0; i < 3; ++i) g_raw_cart_names[i] = PyUnicode_InternFromString(cart_names[i]);
    const py::object raw_cart_type = py::reinterpret_steal<py::object>(PyType_FromSpec(&raw_cart_spec));
    raw_cart_object = py::reinterpret_steal<py::object>(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(raw_cart_type.ptr()), 0));

#ifdef VESK_BENCH_NANOBIND
    // Only in nanobind builds; otherwise these members stay null and no nanobind case is
    // registered.
    bench::nanobind_targets targets;
    if (!bench::make_nanobind_targets(targets, x_value)) throw py::error_already_set();
    nanobind_add = py::reinterpret_steal<py::object>(targets.add);
    nanobind_point = py::reinterpret_steal<py::object>(targets.point);
    nanobind_cart = py::reinterpret_steal<py::object>(targets.cart);
#endif
  }
};

fixture& shared() {
  // Never deleted, so no py::object is released after the interpreter stops.
  static fixture* const instance = new fixture();  // NOLINT(cppcoreguidelines-owning-memory): see fixture
  return *instance;
}

// Pointers to members let one function serve every case; e.g. BM_KeywordCall_Raw calls
// order(raw_cart_object, 1000) each iteration.
void loop(benchmark::State& state, py::object fixture::*body, py::object fixture::*target) {
  gil_guard gil;
  fixture& f = shared();
  // Made once outside the timed loop, so converting the count is not measured.
  const py::int_ count(loop_count);
  for (auto _ : state) {
    PyObject* result = PyObject_CallFunctionObjArgs((f.*body).ptr(), (f.*target).ptr(), count.ptr(), nullptr);
    if (!result) {
      // error_already_set takes the pending exception, and its message becomes the reason for
      // skipping.
      state.SkipWithError(py::error_already_set().what());
      break;
    }
    Py_DECREF(result);
  }
  // Counts Python steps: 50 iterations with loop_count 1000 report 50000.
  state.SetItemsProcessed(state.iterations() * loop_count);
}

// Cases of one kind share a body and differ only in target.
void BM_CallAdd_Raw(benchmark::State& state) { loop(state, &fixture::run, &fixture::raw_add); }
void BM_CallAdd_Pybind11(benchmark::State& state) { loop(state, &fixture::run, &fixture::pybind_add); }
void BM_CallAdd_Host(benchmark::State& state) { loop(state, &fixture::run, &fixture::host_add); }
void BM_ReadProperty_Raw(benchmark::State& state) { loop(state, &fixture::read, &fixture::raw_point_object); }
void BM_ReadProperty_Pybind11(benchmark::State& state) { loop(state, &fixture::read, &fixture::pybind_point); }
void BM_ReadProperty_Host(benchmark::State& state) { loop(state, &fixture::read, &fixture::host_point); }
void BM_ReadProperty_HostComputed(benchmark::State& state) {
  loop(state, &fixture::read, &fixture::host_computed_point);
}
void BM_KeywordCall_Raw(benchmark::State& state) { loop(state, &fixture::order, &fixture::raw_cart_object); }
void BM_KeywordCall_Pybind11(benchmark::State& state) { loop(state, &fixture::order, &fixture::pybind_cart); }
void BM_KeywordCall_Host(benchmark::State& state) { loop(state, &fixture::order, &fixture::host_cart); }

BENCHMARK(BM_CallAdd_Raw);
BENCHMARK(BM_CallAdd_Pybind11);
BENCHMARK(BM_CallAdd_Host);
BENCHMARK(BM_ReadProperty_Raw);
BENCHMARK(BM_ReadProperty_Pybind11);
BENCHMARK(BM_ReadProperty_Host);
BENCHMARK(BM_ReadProperty_HostComputed);
BENCHMARK(BM_KeywordCall_Raw);
BENCHMARK(BM_KeywordCall_Pybind11);
BENCHMARK(BM_KeywordCall_Host);

#ifdef VESK_BENCH_NANOBIND
void BM_CallAdd_Nanobind(benchmark::State& state) { loop(state, &fixture::run, &fixture::nanobind_add); }
void BM_ReadProperty_Nanobind(benchmark::State& state) { loop(state, &fixture::read, &fixture::nanobind_point); }
void BM_KeywordCall_Nanobind(benchmark::State& state) { loop(state, &fixture::order, &fixture::nanobind_cart); }
BENCHMARK(BM_CallAdd_Nanobind);
BENCHMARK(BM_ReadProperty_Nanobind);
BENCHMARK(BM_KeywordCall_Nanobind);
#endif

}  // namespace
}  // namespace vesk::python
