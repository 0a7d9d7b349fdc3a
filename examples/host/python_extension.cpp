#include "python_extension.hpp"

#include <dlfcn.h>

std::optional<std::string> load_python_extension(const std::string& path) {
  // RTLD_GLOBAL: Python's own compiled modules (math, _json, ...) take the
  // interpreter's symbols from the libpython the extension brings in.
  // Never closed: the classes and functions it registers live in it.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) return std::string(dlerror());
  using entry_point = void (*)();
  // POSIX lets a pointer from dlsym convert to a function pointer.
  auto* init = reinterpret_cast<entry_point>(dlsym(library, "kestrafon_extension_init"));  // NOLINT
  auto* bind_api = reinterpret_cast<entry_point>(dlsym(library, "kestrafon_extension_bind_api"));  // NOLINT
  if (init == nullptr) return path + " is no language extension.";
  // Loading registered the extension's start-up handlers; they run now,
  // with the host's own, level by level. The interpreter starts among them.
  vesk::run_init_handlers();
  // Puts the packages and zip archives beside the extension on sys.path.
  init();
  if (bind_api != nullptr) bind_api();
  return std::nullopt;
}

vesk::Any call_python(std::string_view function, const std::vector<vesk::Any>& arguments) {
  const std::optional<vesk::Module> module = vesk::find_module(vesk::String(u"vesk.python"));
  if (!module) return vesk::Error(vesk::String(u"The Python extension is not loaded."));
  const std::optional<vesk::Any> found = module->functions().find(vesk::String::fromUTF8(function));
  const auto invokable = found ? vesk::I_Invokable_Generic::cast(*found) : std::nullopt;
  if (!invokable) return vesk::Error(vesk::String(u"vesk.python has no function {}.").arg(vesk::String::fromUTF8(function)));
  // A result may be lazy; force gives the value or the Error.
  return vesk::force(invokable->invokeWith(arguments));
}

vesk::HashMap_Generic python_locals(const std::vector<std::pair<std::u16string, vesk::Any>>& names) {
  vesk::HashMap_Generic locals(vesk::Type::of(vesk::String::getClass()));
  for (const auto& [name, value] : names) locals.put(vesk::String(name), value);
  return locals;
}
