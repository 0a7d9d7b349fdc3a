#include "language/evaluation.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/boundary_checks.hpp"
#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "bridge/python_lookup.hpp"
#include "entry/gil.hpp"
#include "entry/interpreter_state.hpp"
#include "entry/python_activity.hpp"
#include "language/code_cache.hpp"
#include "language/code_wrapping.hpp"

namespace vesk::python {
namespace {

using entries = std::vector<std::pair<Any, Any>>;

// The entries of a host map, in its order: an Error when the map cannot be
// read.
Any read_map(const Any& map, entries& out) {
  // The kind belongs to the host's hash map alone; read without a handle.
  if (map.type() == ObjectType::HashMap) {
    out = static_cast<const object_value_hashmap*>(map.get())->copy_pairs();
    return {};
  }
  auto typed = I_Map_Generic::cast(map);
  if (!typed) return {};
  Any keys = force(typed->keys());
  if (Error::cast(keys)) return keys;
  auto sequence = I_Sequence_Generic::cast(keys);
  if (!sequence) return {};
  auto length = Integer::cast(force(sequence->length()));
  for (std::int64_t i = 0; length && i < length->value(); ++i) {
    Any key = force(sequence->at(i));
    if (Error::cast(key)) return key;
    Any value = force(typed->get(key));
    if (Error::cast(value)) return value;
    out.emplace_back(key, value);
  }
  return {};
}

Error bad_name(const Any& key) {
  return Error(String(u"Variable names must be texts, got: {}.").arg(display(key)));
}

// Variable names as interned Python texts, by their host text: hosts pass
// the same few names again and again, and the interned text is found by
// identity when the code reads it. Guarded by the interpreter lock; kept
// past the end of the process. Emptied when it grows past its bound.
struct name_hash {
  using is_transparent = void;
  std::size_t operator()(std::u16string_view text) const noexcept { return std::hash<std::u16string_view>{}(text); }
};

// `name` is a String.
// In front of it: the last name seen per host text object, checked by its
// text too, as a freed object's address may come back with another text.
struct recent_name {
  const object_value* host = nullptr;
  std::u16string text;
  py_ref python;
};

struct name_table {
  std::unordered_map<std::u16string, py_ref, name_hash, std::equal_to<>> names;
  std::array<recent_name, 64> recents;
};

interpreter_local<name_table> g_names;

py_ref variable_name(const Any& name) {
  constexpr std::size_t max_names = 4096;
  const std::u16string_view text_units = static_cast<const object_value_string*>(name.get())->text();
  name_table& table = g_names.get();
  auto* names = &table.names;
  auto* recents = &table.recents;
  recent_name& last = (*recents)[(reinterpret_cast<std::uintptr_t>(name.get()) >> 4) % recents->size()];
  if (last.host == name.get() && last.text == text_units) return last.python.copy();
  if (auto found = names->find(text_units); found != names->end()) {
    last = recent_name{name.get(), found->first, found->second.copy()};
    return found->second.copy();
  }
  PyObject* text = to_python(name);
  if (!text) return {};
  PyUnicode_InternInPlace(&text);
  py_ref interned = py_ref::steal(text);
  // Released texts die without running Python code.
  if (names->size() >= max_names) names->clear();
  names->emplace(std::u16string(text_units), interned.copy());
  return interned;
}

// Puts each entry into the dictionary under its name. Values that do not
// convert are left out; a name that is not a text is an Error.
Any add_entries(PyObject* dictionary, const Any& map) {
  entries pairs;
  if (Any failure = read_map(map, pairs); !failure.is_none()) return failure;
  for (const auto& [key, value] : pairs) {
    if (key.type() != ObjectType::String) return bad_name(key);
    py_ref converted = py_ref::steal(to_python_held(value));
    if (!converted) {
      clear_python_error();
      continue;
    }
    py_ref python_name = variable_name(key);
    if (!python_name || PyDict_SetItem(dictionary, python_name.get(), converted.get()) < 0) return fetch_python_error();
  }
  return {};
}

PyObject* keyword_test() noexcept {
  static python_lookup lookup([]() -> PyObject* {
    py_ref module = py_ref::steal(PyImport_ImportModule("keyword"));
    return module ? PyObject_GetAttrString(module.get(), "iskeyword") : nullptr;
  });
  return lookup.get();
}

PyObject* normalize_function() noexcept {
  static python_lookup lookup([]() -> PyObject* {
    py_ref module = py_ref::steal(PyImport_ImportModule("unicodedata"));
    return module ? PyObject_GetAttrString(module.get(), "normalize") : nullptr;
  });
  return lookup.get();
}

// Python reads identifiers in their NFKC form ("\uFB01" as "fi"): a name
// that differs from it would not be the variable the code sees.
bool is_normalized(PyObject* text) {
  if (PyUnicode_IS_ASCII(text)) return true;
  PyObject* normalize = normalize_function();
  if (!normalize) return false;
  py_ref form = py_ref::steal(PyUnicode_FromString("NFKC"));
  py_ref normal = py_ref::steal(form ? PyObject_CallFunctionObjArgs(normalize, form.get(), text, nullptr) : nullptr);
  return normal && PyUnicode_Check(normal.get()) && PyUnicode_Compare(normal.get(), text) == 0;
}

// The names of outLocals become variables of the generated program, so each
// must be a plain identifier that the code can assign: no keyword, no
// __debug__, and in its normal form.
Any check_variable_name(const String& name) {
  py_ref text = py_ref::steal(to_python(name));
  bool valid = text && PyUnicode_IsIdentifier(text.get()) == 1 && name != u"__debug__" && is_normalized(text.get());
  if (valid) {
    if (PyObject* is_keyword = keyword_test()) {
      py_ref answer = py_ref::steal(PyObject_CallOneArg(is_keyword, text.get()));
      valid = answer && answer.get() == Py_False;
    }
  }
  clear_python_error();
  if (valid) return {};
  return Error(String(u"The outLocals key '{}' is not a Python identifier.").arg(name));
}

// The compiled-code cache key of a text: a kind letter, then what else
// decides the program, then the text's UTF-16 units as they are.
void append_units(std::string& key, std::u16string_view text) {
  key.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

// Every evaluation adds it: made once, interned, so that each addition
// needs neither a new text nor its hash.
struct builtins_name {
  PyObject* key = nullptr;
  ~builtins_name() { Py_XDECREF(key); }
};

interpreter_local<builtins_name> g_builtins_key;

PyObject* builtins_key() noexcept {
  PyObject*& key = g_builtins_key.get().key;
  if (!key) key = PyUnicode_InternFromString("__builtins__");
  return key;
}

void add_builtins(PyObject* globals) {
  PyObject* key = builtins_key();
  if (!key) {
    clear_python_error();
    if (!PyDict_GetItemString(globals, "__builtins__")) PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    return;
  }
  if (PyDict_SetDefault(globals, key, PyEval_GetBuiltins()) == nullptr) clear_python_error();
}

// The host namespace changes only when the modules do; between changes one
// dictionary serves every evaluation (each gets its own copy). Guarded by
// the interpreter lock.
struct host_namespace_cache {
  py_ref names;  // with the builtins of the evaluation that made it
  PyObject* builtins = nullptr;  // those builtins, or null when a module has the name
  std::uint64_t generation = 0;
};

// A new dictionary holding the host namespace and the builtins of this
// evaluation's caller (as exec and eval would add them), or null with an
// exception. The builtins are never cached: a nested evaluation sees the
// builtins of the code that asked for it.
PyObject* copy_of_host_namespace() {
  // The main interpreter's is kept past the end of the process.
  static interpreter_local<host_namespace_cache> kept;
  host_namespace_cache* cache = &kept.get();
  const std::uint64_t generation = modules_generation();
  PyObject* builtins = PyEval_GetBuiltins();
  if (!cache->names || cache->generation != generation) {
    py_ref fresh = py_ref::steal(python_host_namespace());
    if (!fresh) return nullptr;
    // Kept in the copies' source, so that a copy needs no insertion when
    // its caller has the same builtins (almost always).
    PyObject* key = builtins_key();
    const int taken = key ? PyDict_Contains(fresh.get(), key) : -1;
    if (taken == 0 && PyDict_SetItem(fresh.get(), key, builtins) < 0) return nullptr;
    clear_python_error();
    cache->builtins = taken == 0 ? builtins : nullptr;
    cache->names = std::move(fresh);
    cache->generation = generation;
  }
  py_ref copy = py_ref::steal(PyDict_Copy(cache->names.get()));
  if (!copy) return nullptr;
  if (cache->builtins && cache->builtins != builtins) {
    if (PyDict_SetItem(copy.get(), builtins_key(), builtins) < 0) return nullptr;
  } else if (!cache->builtins) {
    add_builtins(copy.get());
  }
  return copy.release();
}

// Adds to the copy of the host namespace the given globals (or the host's
// global variables), then the outLocals' current entries, then the locals.
Any fill_globals(PyObject* dictionary, const Any& locals, const Any& globals, const Any& out_locals) {
  if (Any failure = add_entries(dictionary, globals.is_none() ? Any(vesk::globals()) : globals); !failure.is_none()) {
    return failure;
  }
  if (!out_locals.is_none()) {
    if (Any failure = add_entries(dictionary, out_locals); !failure.is_none()) return failure;
  }
  return add_entries(dictionary, locals);
}

// The exception that ended an evaluation as an Error. Exceptions outside
// Exception (SystemExit, KeyboardInterrupt) convert to no Error at all; the
// evaluation still failed, so they are reported by their type and text.
Any evaluation_failure() {
  py_ref exception = py_ref::steal(PyErr_GetRaisedException());
  if (!exception) return Error(String(u"The evaluation failed without an exception."));
  note_boundary_exception(exception.get());
  Any converted = from_python(exception.get());
  clear_python_error();
  if (Error::cast(converted)) return converted;
  std::u16string text = String::fromUTF8(Py_TYPE(exception.get())->tp_name).str();
  py_ref detail = py_ref::steal(PyObject_Str(exception.get()));
  if (detail) {
    if (auto message = String::cast(from_python(detail.get())); message && !message->isEmpty()) {
      text += u": " + message->str();
    }
  }
  clear_python_error();
  return Error(String(text));
}

// The pending exception's traceback without the frame of the generated
// program around the user's code: tracebacks start at the user's lines.
void drop_program_frame(PyObject* program) {
  py_ref exception = py_ref::steal(PyErr_GetRaisedException());
  if (!exception) return;
  py_ref traceback = py_ref::steal(PyException_GetTraceback(exception.get()));
  if (traceback) {
    auto* first = reinterpret_cast<PyTracebackObject*>(traceback.get());
    py_ref code = py_ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(first->tb_frame)));
    if (code.get() == program) {
      PyObject* rest = first->tb_next ? reinterpret_cast<PyObject*>(first->tb_next) : Py_None;
      if (PyException_SetTraceback(exception.get(), rest) < 0) clear_python_error();
    }
  }
  PyErr_SetRaisedException(exception.release());
}

// The code of the last expression compiled or found, under its text: hosts
// evaluate one expression again and again, and a match skips building the
// cache's key and looking it up. Guarded by the interpreter lock; kept past
// the end of the process, as the cache is.
struct last_expression {
  String text;
  py_ref code;
};

py_ref compiled_expression(const String& code) {
  static interpreter_local<last_expression> kept;
  last_expression* last = &kept.get();
  if (last->code && last->text.view() == code.view()) return last->code.copy();
  std::string key = "e";
  append_units(key, code.view());
  py_ref compiled = evaluation_code_cache().get(key, [&] { return compile_expression(code.view()); });
  if (compiled) {
    last->text = code;
    // The code replaced is still in the cache or dies without running
    // Python code: code objects have no finalisers.
    last->code = compiled.copy();
  }
  return compiled;
}

// Checked builds insist that nothing is left to clear.
Any leave_clean(Any result) {
  check_no_error("an evaluation");
  clear_python_error();
  return result;
}

}  // namespace

PyObject* python_host_namespace() {
  py_ref names = py_ref::steal(PyDict_New());
  if (!names) return nullptr;
  // Modules not made yet are sub-modules, neither internal nor inlined.
  for (const Module& module : made_modules()) {
    if (property_of(module, internal::internal_marker)) continue;
    const String name = module.name();
    if (!name.contains(u".")) {
      py_ref converted = py_ref::steal(to_python(module));
      if (converted) {
        PyDict_SetItemString(names.get(), name.toUTF8().c_str(), converted.get());
      } else {
        clear_python_error();
      }
    }
    if (property_of(module, internal::inlined_marker)) {
      for (const HashMap_Generic& members : {module.classes(), module.functions()}) {
        for (const auto& [key, value] : members.pairs()) {
          auto member_name = String::cast(key);
          py_ref converted = py_ref::steal(to_python(value));
          if (member_name && converted) {
            PyDict_SetItemString(names.get(), member_name->toUTF8().c_str(), converted.get());
          } else {
            clear_python_error();
          }
        }
      }
    }
  }
  return names.release();
}

Result<Any> language_python_evaluate_method(const Any& self, const String& code, const optional_map& locals,
                                            const optional_map& globals, const optional_mutable_map& out_locals) {
  python_ensure_initialized();
  gil_guard gil;

  // The outLocals keys, checked before anything runs.
  std::vector<String> out_names;
  if (!out_locals.is_none()) {
    entries pairs;
    if (Any failure = read_map(out_locals, pairs); !failure.is_none()) return leave_clean(failure);
    for (const auto& [key, value] : pairs) {
      auto name = String::cast(key);
      if (!name) return leave_clean(bad_name(key));
      if (Any invalid = check_variable_name(*name); !invalid.is_none()) return leave_clean(invalid);
      out_names.push_back(*name);
    }
  }

  py_ref globals_dict = py_ref::steal(copy_of_host_namespace());
  py_ref locals_dict = py_ref::steal(PyDict_New());
  if (!globals_dict || !locals_dict) return leave_clean(fetch_python_error());
  if (Any failure = fill_globals(globals_dict.get(), locals, globals, out_locals); !failure.is_none()) {
    return leave_clean(failure);
  }

  auto result = std::make_shared<Any>();
  if (!out_locals.is_none()) {
    const I_MutableMap_Generic target = *I_MutableMap_Generic::cast(out_locals);
    auto store_local = make_function(
        String(u"vesk_store_local"),
        Signature(Type::none(), {Parameter(String(u"name"), Type::of(String::getClass())), Parameter(String(u"value"))}),
        // A value the map refuses fails the evaluation with the map's Error.
        [target](std::span<const Any> arguments) -> Any {
          return force(target.setChecked(arguments[0], arguments[1]));
        });
    py_ref callback = py_ref::steal(to_python(store_local));
    if (!callback || PyDict_SetItemString(locals_dict.get(), "vesk_store_local", callback.get()) < 0) {
      return leave_clean(fetch_python_error());
    }
  }
  auto store_result = make_function(String(u"vesk_store_result"), Signature(Type::none(), {Parameter(String(u"value"))}),
                                    [result](std::span<const Any> arguments) -> Any {
                                      *result = arguments[0];
                                      return {};
                                    });
  py_ref callback = py_ref::steal(to_python(store_result));
  if (!callback || PyDict_SetItemString(locals_dict.get(), "vesk_store_result", callback.get()) < 0) {
    return leave_clean(fetch_python_error());
  }
  py_ref converted_self = py_ref::steal(to_python(self));
  if (converted_self) {
    PyDict_SetItemString(globals_dict.get(), "self", converted_self.get());
  } else {
    clear_python_error();
  }

  // Each name ends with a line feed (names have none), the list with a NUL.
  std::string key = "s";
  for (const String& name : out_names) {
    append_units(key, name.view());
    append_units(key, u"\n");
  }
  append_units(key, std::u16string_view(u"\0", 1));
  append_units(key, code.view());
  py_ref compiled =
      evaluation_code_cache().get(key, [&] { return compile_statement_block(code.view(), out_names); });
  if (!compiled) return leave_clean(evaluation_failure());
  py_ref outcome = py_ref::steal(PyEval_EvalCode(compiled.get(), globals_dict.get(), locals_dict.get()));
  if (!outcome) {
    drop_program_frame(compiled.get());
    return leave_clean(evaluation_failure());
  }
  return leave_clean(*result);
}

Result<Any> evaluate(const String& code, const optional_map& locals, const optional_map& globals,
                     const optional_mutable_map& out_locals) {
  return language_python_evaluate_method(Any(), code, locals, globals, out_locals);
}

Result<Any> evaluate_expr(const String& code, const optional_map& locals, const optional_map& globals) {
  python_ensure_initialized();
  gil_guard gil;
  py_ref globals_dict = py_ref::steal(copy_of_host_namespace());
  if (!globals_dict) return leave_clean(fetch_python_error());
  if (Any failure = fill_globals(globals_dict.get(), locals, globals, Any()); !failure.is_none()) {
    return leave_clean(failure);
  }
  py_ref compiled = compiled_expression(code);
  if (!compiled) return leave_clean(evaluation_failure());
  // One namespace, as at a module's top level: names are found in one look.
  py_ref value = py_ref::steal(PyEval_EvalCode(compiled.get(), globals_dict.get(), globals_dict.get()));
  if (!value) return leave_clean(evaluation_failure());
  return leave_clean(from_python(value.get()));
}

}  // namespace vesk::python
