// Random operation sequences from Python on wrapped host values: attribute
// get/set/del, calls, item get/set/del, iteration, operators, repr, over a
// small fixture (a host list, map, tuple, class instance and function);
// results join the pool and are operated on in turn.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "harness_support.hpp"

namespace {

using namespace vesk;
using vesk::python::py_ref;

// run reads one byte each for the operation, the target and the name, plus more for arguments;
// past the end take() gives 0. pick() returns a constant from VALUES when the byte has its high
// bit set, else a pool entry. Exceptions derived from Exception are swallowed, and non-None
// results join the pool while it has fewer than 16 entries.
constexpr const char* k_driver = R"(
import gc, operator

NAMES = ('x', 'append', 'discount', 'twice', 'size', 'keys', 'get', 'values', 'items', 'pop', '_rate',
         '__len__', '__class__', '__dict__', 'length', 'at', 'put', 'remove', 'clear', 'insert', 'echo',
         'name', 'doc', '\udcff', '')
BINARY = (operator.add, operator.sub, operator.mul, operator.truediv, operator.floordiv, operator.mod,
          operator.eq, operator.ne, operator.lt, operator.le, operator.gt, operator.ge, operator.and_,
          operator.or_, operator.xor, operator.contains, operator.iadd, operator.imul, operator.isub,
          operator.concat, operator.lshift, operator.matmul)
UNARY = (repr, str, bool, hash, len, abs, operator.neg, operator.index, int, float, dir, format, iter,
         operator.invert, list, sorted, dict, set, tuple, callable, type, bytes)

class Box:
    pass

def run(ops, pool):
    # Fresh every run: operations may change them. Boxes take attributes,
    # so that cycles through host containers form and get collected.
    VALUES = (0, 1, -1, 3, 2**63 - 1, -2**63, 2**70, 0.5, float('nan'), float('inf'), 'a', 'k', '\ud800',
              b'b', None, True, [], {}, (1, 2), {1}, slice(1, None), slice(None, None, -1), Box(), Box())
    pool.append(Box())
    pos = 0
    def take():
        nonlocal pos
        if pos >= len(ops):
            return 0
        pos += 1
        return ops[pos - 1]
    def pick():
        i = take()
        if i & 0x80:
            return VALUES[i % len(VALUES)]
        return pool[i % len(pool)]
    while pos < len(ops):
        op = take() % 16
        target = pool[take() % len(pool)]
        name = NAMES[take() % len(NAMES)]
        result = None
        try:
            if op == 0: result = getattr(target, name)
            elif op == 1: setattr(target, name, pick())
            elif op == 2: delattr(target, name)
            elif op == 3: result = target(*[pick() for _ in range(take() % 3)])
            elif op == 4: result = getattr(target, name)(*[pick() for _ in range(take() % 3)])
            elif op == 5: result = target[pick()]
            elif op == 6: target[pick()] = pick()
            elif op == 7: del target[pick()]
            elif op == 8:
                it = iter(target)
                result = [next(it) for _ in range(take() % 6)]
            elif op == 9: result = BINARY[take() % len(BINARY)](target, pick())
            elif op == 10: result = BINARY[take() % len(BINARY)](pick(), target)
            elif op == 11: result = UNARY[take() % len(UNARY)](target)
            elif op == 12: result = (target == pick(), target != target, pick() in target)
            elif op == 13: result = reversed(target)
            elif op == 14: gc.collect()
            else: result = (repr(target), str(target), hash(target))
        except Exception:
            pass
        if result is not None and len(pool) < 16:
            pool.append(result)
)";

// The field identifier shared by the getter, the setter and TestOneInput.
const field_ident_untyped f_rate("$_rate");

// The class is built once, on the first call; discount reads and writes $_rate, and its setter
// returns an Error for a negative value. $twice returns a list holding its argument twice.
Class_Generic cart_class() {
  static const Class_Generic cls = *Class_Generic::cast(
      class_builder_base("FuzzCart")
          .add_entry(entry_field, field_builder("$_rate", Type::of(Float::getClass())))
          .add_entry(entry_properties,
                     property_builder("discount")
                         .assign_getter([](const Any& self) { return self.fieldValue(f_rate); })
                         .assign_setter([](const Any& self, double value) -> Any {
                           if (value < 0) return Error(String(u"A negative discount"));
                           return self.setFieldValue(f_rate, Float(value));
                         }))
          .add_entry(entry_methods, method_builder_base("$twice").signature("value").assign_func(
                                        [](const Any& /*self*/, const Any& value) -> Any {
                                          return List_Generic(Type::untyped(), {value, value});
                                        }))
          .add_entry(entry_module, "fuzz.cart")
          .defclass_impl());
  return cls;
}

// Returns its first argument; the signature declares the one parameter x.
Any echo_function() {
  return make_function(String(u"echo"), Signature(Type::untyped(), {Parameter(String(u"x"))}),
                       [](std::span<const Any> arguments) { return arguments[0]; });
}

// Owned reference to the driver's run, kept for the whole process.
PyObject* g_run = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::start_once();
  vesk::python::gil_guard gil;
  py_ref globals = py_ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  py_ref done = py_ref::steal(PyRun_String(k_driver, Py_file_input, globals.get(), globals.get()));
  if (!done) {
    PyErr_Print();
    std::abort();
  }
  // PyDict_GetItemString returns a borrowed reference, so one is taken before globals is released.
  g_run = Py_NewRef(PyDict_GetItemString(globals.get(), "run"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs over 256 bytes return -1 and are kept out of the corpus.
  if (size > 256) return -1;
  // The fixture is rebuilt for each input, so changes made by one operation sequence do not carry
  // over to the next.
  List_Generic list(Type::untyped(), {Integer(1), String(u"a"), Float(2.5)});
  HashMap_Generic map;
  map.put(String(u"k"), Integer(1));
  map.put(Integer(2), String(u"two"));
  const Any cart = cart_class().create();
  (void)cart.setFieldValue(f_rate, Float(10));
  const Any fixture[] = {list, map, Tuple_Generic({Integer(1), None()}), cart, echo_function(), cart_class()};

  vesk::python::gil_guard gil;
  py_ref pool = py_ref::steal(PyList_New(0));
  for (const Any& value : fixture) {
    // Every fixture value must convert; a failure aborts.
    py_ref wrapped = py_ref::steal(vesk::python::to_python(value));
    if (!wrapped) {
      PyErr_Print();
      std::abort();
    }
    PyList_Append(pool.get(), wrapped.get());
  }
  // The whole input becomes the operation stream.
  py_ref ops = py_ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
  py_ref result = py_ref::steal(PyObject_CallFunctionObjArgs(g_run, ops.get(), pool.get(), nullptr));
  if (!result) {
    // Only exceptions outside Exception reach here (SystemExit from a host
    // value, say); they must still be proper exceptions.
    if (!PyErr_Occurred()) std::abort();
    PyErr_Clear();
  }
  // No exception may be left pending after the run, even one that reached this code.
  fuzz::require_no_pending_exception("an operation sequence");
  return 0;
}
