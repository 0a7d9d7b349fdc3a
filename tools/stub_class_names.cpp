#include "tools/stub_class_names.hpp"

#include <algorithm>

#include "tools/python_identifier.hpp"

namespace vesk::python {

bool is_enum_class(const Class_Generic& cls) {
  return I_Enum::getClass().isAncestor(cls) || I_StringEnum::getClass().isAncestor(cls);
}

std::vector<stub_class_entry> stub_classes(const Module& module) {
  std::vector<stub_class_entry> entries;
  for (const auto& [key, value] : module.classes().pairs()) {
    const auto cls = Class_Generic::cast(value);
    const auto name = String::cast(key);
    // "builtins" and "typing" name the modules the stub's texts use.
    if (!cls || !name || is_enum_class(*cls) || !python_is_writable_name(*name) || *name == u"builtins" ||
        *name == u"typing") {
      continue;
    }
    const auto same = std::find_if(entries.begin(), entries.end(),
                                   [&](const stub_class_entry& entry) { return entry.cls.same(*cls); });
    if (same == entries.end()) {
      entries.push_back({*name, *cls, {}});
    } else if (*name == cls->name() && same->name != cls->name()) {
      // The class's own name, met after an alias: the alias gives way.
      same->aliases.push_back(same->name);
      same->name = *name;
    } else {
      same->aliases.push_back(*name);
    }
  }
  return entries;
}

std::optional<String> stub_class_name(const Module& module, const Class_Generic& cls) {
  for (const stub_class_entry& entry : stub_classes(module)) {
    if (entry.cls.same(cls)) return entry.name;
  }
  return std::nullopt;
}

}  // namespace vesk::python
