#include "wrapper/attribute_names.hpp"

#include <unordered_map>

#include "entry/interpreter_state.hpp"

namespace vesk::python {
namespace {

// Guarded by the interpreter lock: every caller holds it. Holds only names
// the host had interned, so it grows no further than the host's table.
interpreter_local<std::unordered_map<PyObject*, const detail::ident_data*>> g_lasting_names;

std::unordered_map<PyObject*, const detail::ident_data*>& lasting_names() { return g_lasting_names.get(); }

}  // namespace

std::optional<attribute_name> attribute_name_of(PyObject* name) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (!utf8) return std::nullopt;
  const bool lasting = is_lasting_name(name);
  if (lasting) {
    auto& names = lasting_names();
    if (auto found = names.find(name); found != names.end()) return attribute_name{found->second, utf8, size, {}};
  }
  const std::string_view text(utf8, static_cast<std::size_t>(size));
  if (const detail::ident_data* known = detail::find_interned(text)) {
    if (lasting) lasting_names().emplace(name, known);
    return attribute_name{known, utf8, size, {}};
  }
  unlisted_ident unlisted(text);
  const detail::ident_data* ident = unlisted.data();
  return attribute_name{ident, utf8, size, std::move(unlisted)};
}

int is_private_name(PyObject* name) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (!utf8) return -1;
  return size > 0 && utf8[0] == '_' ? 1 : 0;
}

}  // namespace vesk::python
