#include "wrapper/attribute_names.hpp"

#include <unordered_map>

namespace vesk::python {
namespace {

// Guarded by the interpreter lock: every caller holds it.
std::unordered_map<PyObject*, const detail::ident_data*>& lasting_names() {
  static auto* names = new std::unordered_map<PyObject*, const detail::ident_data*>;
  return *names;
}

}  // namespace

std::optional<attribute_name> attribute_name_of(PyObject* name) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (!utf8) return std::nullopt;
  if (is_lasting_name(name)) {
    auto& names = lasting_names();
    if (auto found = names.find(name); found != names.end()) return attribute_name{found->second, utf8, size};
    const auto ident = method_ident_untyped::literal(std::string_view(utf8, static_cast<std::size_t>(size)));
    names.emplace(name, ident.data());
    return attribute_name{ident.data(), utf8, size};
  }
  const auto ident = method_ident_untyped::literal(std::string_view(utf8, static_cast<std::size_t>(size)));
  return attribute_name{ident.data(), utf8, size};
}

}  // namespace vesk::python
