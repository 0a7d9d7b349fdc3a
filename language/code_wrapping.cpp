/*
 * Compiles user code through a small helper module kept as Python source. load_wrapping runs that
 * source once into a private namespace, and wrapping_function fetches one of its functions by
 * name. Each compile_* entry point converts the UTF-16 text to a str and calls statement_block,
 * expression or function_source. The helpers build the wrapping function as ast nodes around the
 * parsed code. Every result goes through without_helper_frames, so a failed compile reports no
 * frames from the helpers.
 */
#include "language/code_wrapping.hpp"

#include <bit>

#include "bridge/python_lookup.hpp"
#include "entry/python_activity.hpp"

namespace vesk::python {
namespace {

// Kept as Python: the ast module does the parsing and checks the tree.
constexpr const char* k_wrapping_source = R"(
_ready = False

def _load():
    # ast is imported by the first wrapping that needs it: compiling a plain
    # expression never does, so evaluating one costs no parser at start-up.
    # The generated nodes all sit at the start of line 1; the user's nodes
    # keep their own places. Nodes that never change are made once (two
    # threads may both make them; either's serve).
    global ast, _AT, _NO_ARGUMENTS, _STAR_ARGS, _STORE_RESULT, _ready
    if _ready:
        return
    import ast
    _AT = {'lineno': 1, 'col_offset': 0, 'end_lineno': 1, 'end_col_offset': 0}
    _NO_ARGUMENTS = _arguments()
    _STAR_ARGS = _arguments(ast.arg('args', **_AT))
    _STORE_RESULT = _call('vesk_store_result', ast.Call(_name('vesk_outer'), [], [], **_AT))
    _ready = True

def _name(name, context=None):
    return ast.Name(name, context or ast.Load(), **_AT)

def _call(name, *args):
    return ast.Expr(ast.Call(_name(name), list(args), [], **_AT), **_AT)

def _function(name, args, body):
    return ast.FunctionDef(name=name, args=args, body=body, decorator_list=[], returns=None,
                           type_comment=None, type_params=[], **_AT)

def _arguments(vararg=None):
    return ast.arguments(posonlyargs=[], args=[], vararg=vararg, kwonlyargs=[], kw_defaults=[],
                         kwarg=None, defaults=[])

def _parse(source):
    try:
        return compile(source, '<string>', 'exec', ast.PyCF_ONLY_AST, dont_inherit=True).body
    except IndentationError as error:
        if error.msg != 'unexpected indent':
            raise
        # A block indented as a whole (code cut from an indented place) is
        # read as the body of an `if` put in front, so that its text, string
        # literals included, stays as written; the line numbers stay its own.
        try:
            body = compile('if 1:\n' + source, '<string>', 'exec', ast.PyCF_ONLY_AST, dont_inherit=True).body
        except SyntaxError:
            raise error from None
        statements = body[0].body
        for statement in statements:
            ast.increment_lineno(statement, -1)
        return statements

def statement_block(source, names):
    _load()
    body = _parse(source)
    if names:
        body.insert(0, ast.Global(list(names), **_AT))
    if not body:
        body.append(ast.Pass(**_AT))
    program = [_function('vesk_outer', _NO_ARGUMENTS, body), _STORE_RESULT]
    for name in names:
        program.append(_call('vesk_store_local', ast.Constant(name, **_AT), _name(name)))
    return compile(ast.Module(program, []), '<string>', 'exec', dont_inherit=True)

def expression(source):
    return compile(source.lstrip(' \t'), '<string>', 'eval', dont_inherit=True)

def function_source(source, kind, first_line):
    # Blank lines in front put the code on its own lines.
    source = '\n' * (first_line - 1) + source
    if kind == 0:
        return compile(source, '<string>', 'eval', dont_inherit=True)
    if kind == 1:
        return compile(source, '<string>', 'exec', dont_inherit=True)
    _load()
    body = _parse(source)
    if not body:
        raise SyntaxError('expected an indented block', ('<string>', first_line, 1, source))
    return compile(ast.Module([_function('func', _STAR_ARGS, body)], []), '<string>', 'exec',
                   dont_inherit=True)
)";

PyObject* load_wrapping() {
  // Py_file_input compiles the helper source as a module, whose top level defines the helpers when
  // it runs.
  py_ref code = py_ref::steal(Py_CompileString(k_wrapping_source, "<vesk code wrapping>", Py_file_input));
  if (!code) return nullptr;
  // The interpreter's own builtins, not those of whichever code asks first
  // (a caller's exec may have replaced them).
  py_ref builtins = py_ref::steal(PyImport_ImportModule("builtins"));
  // When the import failed, names stays null, so the next line returns null with the import's
  // exception still set.
  py_ref names = py_ref::steal(builtins ? PyDict_New() : nullptr);
  if (!names || PyDict_SetItemString(names.get(), "__builtins__", builtins.get()) < 0) return nullptr;
  py_ref done = py_ref::steal(PyEval_EvalCode(code.get(), names.get(), names.get()));
  // On success the caller owns the namespace dictionary; the module body's own result is only
  // checked for failure.
  return done ? names.release() : nullptr;
}

PyObject* wrapping_function(const char* name) {
  static python_lookup namespace_lookup(load_wrapping);
  PyObject* names = namespace_lookup.get();
  if (!names) {
    // When raise_due_interrupt returns true, null comes back without this RuntimeError being set.
    if (raise_due_interrupt()) return nullptr;
    PyErr_SetString(PyExc_RuntimeError, "The code wrapping helpers are not available.");
    return nullptr;
  }
  // PyDict_GetItemString returns a borrowed reference, so the namespace dictionary owns the
  // function and callers must not release it.
  PyObject* function = PyDict_GetItemString(names, name);
  if (!function) PyErr_Format(PyExc_RuntimeError, "The code wrapping helper %s is missing.", name);
  return function;
}

// A compilation error is about the user's code: the frames of the helpers
// that ran the compiler are no part of it.
py_ref without_helper_frames(py_ref code) {
  // A compiled result passes through untouched; only a null result, with its pending exception, is
  // changed.
  if (code) return code;
  py_ref exception = py_ref::steal(PyErr_GetRaisedException());
  // Setting the traceback to None drops every frame, while the error's own place in the user's
  // code stays in the exception.
  if (exception) PyException_SetTraceback(exception.get(), Py_None);
  PyErr_SetRaisedException(exception.release());
  return code;
}

}  // namespace

py_ref source_text(std::u16string_view code) {
  // A byte order of -1 means little-endian and 1 big-endian, so the native units decode without a
  // byte order mark; the length is given in bytes, for example 3 units as 6.
  int byte_order = std::endian::native == std::endian::little ? -1 : 1;
  return py_ref::steal(PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(code.data()),
                                             static_cast<Py_ssize_t>(code.size() * sizeof(char16_t)),
                                             "surrogatepass", &byte_order));
}

py_ref compile_statement_block(std::u16string_view code, const std::vector<String>& names) {
  PyObject* wrap = wrapping_function("statement_block");
  if (!wrap) return {};
  py_ref text = source_text(code);
  py_ref name_tuple = py_ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!text || !name_tuple) return {};
  for (std::size_t i = 0; i < names.size(); ++i) {
    py_ref name = source_text(names[i].view());
    if (!name) return {};
    // PyTuple_SET_ITEM takes over the reference, hence the release; an early return frees the
    // partly filled tuple through name_tuple.
    PyTuple_SET_ITEM(name_tuple.get(), static_cast<Py_ssize_t>(i), name.release());
  }
  return without_helper_frames(py_ref::steal(PyObject_CallFunctionObjArgs(wrap, text.get(), name_tuple.get(), nullptr)));
}

py_ref compile_expression(std::u16string_view code) {
  PyObject* compile = wrapping_function("expression");
  if (!compile) return {};
  py_ref text = source_text(code);
  if (!text) return {};
  return without_helper_frames(py_ref::steal(PyObject_CallOneArg(compile, text.get())));
}

py_ref compile_function_source(std::u16string_view source, function_source_kind kind, std::size_t first_line) {
  PyObject* compile = wrapping_function("function_source");
  if (!compile) return {};
  py_ref text = source_text(source);
  if (!text) return {};
  // "Oin" passes an object, an int and a Py_ssize_t. The enum's values 0, 1 and 2 (lambda,
  // definition, body) match the kind tests in function_source: 0 compiles in eval mode, 1 in exec
  // mode, and any other value wraps the body in func.
  return without_helper_frames(py_ref::steal(PyObject_CallFunction(
      compile, "Oin", text.get(), static_cast<int>(kind), static_cast<Py_ssize_t>(first_line))));
}

}  // namespace vesk::python
