// Evaluation of arbitrary text as statements, an expression or a method
// body, with host values as variables and random outLocals keys.
//
// The harness tests the bridge, not the interpreter: code that parses runs
// only when a checker finds no way to unbounded work in it (names limited
// to a few builtins and the variables, no imports or underscored
// attributes, no *, ** or <<, small constants), under an opcode budget
// (loops, recursion) and a cap on Python's allocations (one request and
// the live total). Code that does not parse is evaluated as it is: it
// never runs.
#include <malloc.h>

#include <atomic>
#include <string>
#include <vector>

#include "entry/gil.hpp"
#include "harness_support.hpp"
#include "language/evaluation.hpp"

namespace {

using namespace vesk;

// may_run parses the text as statements and, with leading spaces and tabs stripped, as an
// expression; it returns False if either tree has an import, a name outside the list, an
// underscored attribute, *, **, <<, @, a number beyond 999 or a text over 32 long. Text that
// parses in neither mode returns True.
constexpr const char* k_checker = R"(
import ast, warnings
# Compiler warnings about the fuzzed text are noise, and their registry grows.
warnings.simplefilter('ignore')
_names = frozenset('''len str int float bool list dict tuple set frozenset repr isinstance type
    abs min max sorted hash callable divmod round chr ord any all zip enumerate reversed filter map
    None True False Exception ValueError KeyError TypeError IndexError AttributeError RuntimeError
    StopIteration ZeroDivisionError LookupError ArithmeticError self'''.split()) | frozenset(
    'abcdefghijklmnopqrstuvwxyz')
_ops = (ast.Mult, ast.Pow, ast.LShift, ast.MatMult)

def _tree_is_bounded(tree):
    for node in ast.walk(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            return False
        if isinstance(node, ast.Name) and node.id not in _names:
            return False
        if isinstance(node, ast.Attribute) and node.attr.startswith('_'):
            return False
        if isinstance(node, (ast.BinOp, ast.AugAssign)) and isinstance(node.op, _ops):
            return False
        if isinstance(node, ast.Constant):
            v = node.value
            if isinstance(v, (int, float, complex)) and not abs(v) <= 999:
                return False
            if isinstance(v, (str, bytes)) and len(v) > 32:
                return False
    return True

def may_run(code):
    for text, mode in ((code, 'exec'), (code.lstrip(' \t'), 'eval')):
        try:
            tree = ast.parse(text, mode=mode)
        except (SyntaxError, ValueError, UnicodeError, MemoryError, RecursionError):
            continue
        if not _tree_is_bounded(tree):
            return False
    return True
)";

// 20000 trace events per evaluation; one request may take at most 16 MiB, and the live total at
// most 256 MiB.
constexpr long k_opcode_budget = 20000;
constexpr std::size_t k_max_request = std::size_t{16} << 20;
constexpr long long k_max_live = 256LL << 20;

// g_budget counts down in budget_trace; g_live is the net usable size of live blocks; g_capping is
// true only while an evaluation runs. g_inner keeps the previous allocators of the RAW, MEM and
// OBJ domains in that order.
long g_budget = 0;
std::atomic<long long> g_live{0};
bool g_capping = false;
PyMemAllocatorEx g_inner[3];

// On each call event the frame is switched to per-opcode tracing, so opcodes, lines and calls all
// spend the budget; once it drops below zero a RuntimeError is set and -1 aborts the running code.
int budget_trace(PyObject*, PyFrameObject* frame, int what, PyObject*) {
  if (what == PyTrace_CALL) PyObject_SetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace_opcodes", Py_True);
  if (--g_budget >= 0) return 0;
  PyErr_SetString(PyExc_RuntimeError, "fuzz: opcode budget spent");
  return -1;
}

// With capping off nothing is refused; with it on, a live total of 250 MiB refuses a 7 MiB
// request, since 257 MiB exceeds 256 MiB.
bool refuse(std::size_t size) {
  return g_capping && (size > k_max_request || g_live.load(std::memory_order_relaxed) + static_cast<long long>(size) > k_max_live);
}
// The usable size is counted, not the requested one, so freeing a block subtracts exactly what
// allocating it added; this needs malloc blocks, which PYTHONMALLOC=malloc in start_once arranges.
void count(void* block, long long sign) {
  if (block) g_live.fetch_add(sign * static_cast<long long>(malloc_usable_size(block)), std::memory_order_relaxed);
}
// Allocations are counted whether capping is on or not; only the refusal depends on g_capping.
void* capped_malloc(void* ctx, std::size_t size) {
  if (refuse(size)) return nullptr;
  void* block = static_cast<PyMemAllocatorEx*>(ctx)->malloc(static_cast<PyMemAllocatorEx*>(ctx)->ctx, size);
  count(block, 1);
  return block;
}
void* capped_calloc(void* ctx, std::size_t n, std::size_t size) {
  // Rejecting n above k_max_request / size keeps n * size from overflowing: with size 8, n may
  // reach 2 Mi.
  if (size && n > k_max_request / size) return nullptr;
  if (refuse(n * size)) return nullptr;
  void* block = static_cast<PyMemAllocatorEx*>(ctx)->calloc(static_cast<PyMemAllocatorEx*>(ctx)->ctx, n, size);
  count(block, 1);
  return block;
}
void* capped_realloc(void* ctx, void* old, std::size_t size) {
  // The old block's size is subtracted only on success, since a failed realloc leaves the old
  // block live.
  if (refuse(size)) return nullptr;
  const long long before = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
  void* block = static_cast<PyMemAllocatorEx*>(ctx)->realloc(static_cast<PyMemAllocatorEx*>(ctx)->ctx, old, size);
  if (block) {
    g_live.fetch_sub(before, std::memory_order_relaxed);
    count(block, 1);
  }
  return block;
}
void capped_free(void* ctx, void* block) {
  count(block, -1);
  static_cast<PyMemAllocatorEx*>(ctx)->free(static_cast<PyMemAllocatorEx*>(ctx)->ctx, block);
}

// Each hook's ctx points at its own g_inner slot, so every domain forwards to its own previous
// allocator; g_inner must outlive the hooks.
void install_allocation_cap() {
  const PyMemAllocatorDomain domains[] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
  for (int i = 0; i < 3; ++i) {
    PyMem_GetAllocator(domains[i], &g_inner[i]);
    PyMemAllocatorEx hook{&g_inner[i], capped_malloc, capped_calloc, capped_realloc, capped_free};
    PyMem_SetAllocator(domains[i], &hook);
  }
}

// Built once under the lock; the globals dict is never released, which keeps alive the function
// that PyDict_GetItemString returns as a borrowed reference.
PyObject* checker() {
  static PyObject* may_run = [] {
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* done = PyRun_String(k_checker, Py_file_input, globals, globals);
    if (!done) {
      PyErr_Print();
      std::abort();
    }
    Py_DECREF(done);
    return PyDict_GetItemString(globals, "may_run");
  }();
  return may_run;
}

// The UTF-16 units are decoded with surrogatepass; text that still does not decode, an exception
// from the checker or any result but True gives false.
bool may_run(const String& code) {
  vesk::python::gil_guard gil;
  PyObject* text = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(code.str().data()),
                                         static_cast<Py_ssize_t>(code.str().size() * 2), "surrogatepass", nullptr);
  if (!text) {
    PyErr_Clear();
    return false;
  }
  PyObject* verdict = PyObject_CallOneArg(checker(), text);
  Py_DECREF(text);
  const bool yes = verdict == Py_True;
  Py_XDECREF(verdict);
  PyErr_Clear();
  return yes;
}

// Narrow mode widens each byte to one code unit; wide mode pairs bytes as little-endian units and
// drops an odd last byte.
String text_of(const std::string& bytes, bool wide) {
  std::u16string text;
  if (wide) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                           (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    }
  } else {
    for (const char c : bytes) text.push_back(static_cast<std::uint8_t>(c));
  }
  return String(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::start_once();
  vesk::python::gil_guard gil;
  checker();
  install_allocation_cap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return -1;
  fuzz::input_reader in(data, size);
  // % 3 picks the form, bit 7 wide text, bit 6 the global map: 0xC2 gives form 2 (a method body),
  // wide text and globals.
  const std::uint8_t mode = in.byte();
  const int form = mode % 3;
  const bool wide = mode & 0x80;
  const bool with_globals = mode & 0x40;

  // Out keys: some the code may set, some that are no identifiers at all.
  const int key_count = static_cast<int>(in.below(5));
  std::vector<String> keys;
  for (int i = 0; i < key_count; ++i) keys.push_back(text_of(in.bytes(6), false));
  // All remaining input is the code.
  const String code = text_of(in.rest(), wide);
  // Code the checker refuses is never evaluated.
  if (!may_run(code)) return 0;

  // The variables are single letters a to d, which the checker admits as names.
  List_Generic list;
  list.append(Integer(1));
  list.append(String(u"x"));
  HashMap_Generic map;
  map.put(String(u"k"), Integer(2));
  HashMap_Generic locals;
  locals.put(String(u"a"), Integer(7));
  locals.put(String(u"b"), String(u"text"));
  locals.put(String(u"c"), list);
  locals.put(String(u"d"), map);
  HashMap_Generic globals;
  globals.put(String(u"g"), Float(0.5));
  HashMap_Generic out;
  for (std::size_t i = 0; i < keys.size(); ++i) out.put(keys[i], Integer(static_cast<std::int64_t>(i)));

  const python::optional_map global_map = with_globals ? python::optional_map(globals) : python::optional_map(None());
  const python::optional_mutable_map out_map = keys.empty() ? python::optional_mutable_map(None())
                                                             : python::optional_mutable_map(out);
  {
    vesk::python::gil_guard gil;
    // The budget, the allocation cap and the trace are set just before the evaluation and removed
    // just after, so the harness's own allocations are never refused.
    g_budget = k_opcode_budget;
    g_capping = true;
    PyEval_SetTrace(budget_trace, nullptr);
  }
  Any result;
  switch (form) {
    case 0: result = python::evaluate(code, locals, global_map, out_map); break;
    case 1: result = python::evaluate_expr(code, locals, global_map); break;
    default: result = python::language_python_evaluate_method(map, code, locals, global_map, out_map); break;
  }
  {
    vesk::python::gil_guard gil;
    PyEval_SetTrace(nullptr, nullptr);
    g_capping = false;
    // Even when the budget or the cap stopped the code, the evaluation must leave no exception
    // pending.
    fuzz::require_no_pending_exception("an evaluation");
  }
  (void)display(result).toUTF8();
  (void)display(out).toUTF8();
  return 0;
}
