/*
 * Keeps one class per native type name for boxed native values, all derived from a shared Boxed
 * base class. Each entry pairs the class with a factory for its default value. getClassInstance
 * returns a registered class or defines and registers a new one. allocate_default later finds the
 * factory again by searching the registry for the class. fnv1a hashes raw bytes.
 */
#include "vesk/boxed.hpp"

#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "vesk/builder.hpp"

namespace vesk {

namespace {

struct boxed_class_entry {
  Class_Generic cls;
  Boxed_Generic::factory make_default;
};

struct boxed_registry {
  std::mutex lock;
  std::unordered_map<std::string, boxed_class_entry> by_name;
};

boxed_registry& registry() {
  // Allocated and never deleted, so the registry stays usable while static objects are being
  // destroyed.
  static auto* classes = new boxed_registry;
  return *classes;
}

// A boxed class allocates its default value; the factory is found through
// the registry since allocators carry no state of their own.
Any allocate_default(const Class_Generic& cls) {
  Boxed_Generic::factory make;
  {
    boxed_registry& boxed = registry();
    std::lock_guard guard(boxed.lock);
    for (const auto& [name, entry] : boxed.by_name) {
      if (entry.cls.is(cls)) {
        make = entry.make_default;
        break;
      }
    }
  }
  // Until getClassInstance has registered the class, no factory is found and allocation gives an
  // Error instead.
  return make ? make() : Error(String(u"Unable to create a boxed value of class '{}'.").arg(cls.name()));
}

Any make_boxed_class(const std::string& type_name, const Boxed_Generic::factory& make_default) {
  // For a type name such as "int", the class is named "Boxed<int>".
  const std::string name = "Boxed<" + type_name + ">";
  const std::string doc = "A native value of type " + type_name + ".";
  auto constructor = make_native_function([make_default]() { return make_default(); }, String::fromUTF8(name));
  return class_builder_base(name)
      .add_entry(entry_bases, Boxed_Generic::getClass())
      .add_entry(entry_doc, std::string_view(doc))
      .constructor(constructor)
      .allocator(&allocate_default)
      .defclass_impl();
}

}  // namespace

Class_Generic Boxed_Generic::getClass() {
  static const builtin_class cls(u"Boxed", [](object_value_class& target) {
    class_builder_base()
        .add_entry(entry_doc, "The base of the classes of boxed native values.")
        .add_entry(entry_module, "vesk")
        .apply(target);
  });
  return cls.get();
}

Class_Generic Boxed_Generic::getClassInstance(const std::string& type_name, factory make_default) {
  boxed_registry& boxed = registry();
  {
    std::lock_guard guard(boxed.lock);
    if (auto it = boxed.by_name.find(type_name); it != boxed.by_name.end()) return it->second.cls;
  }
  // Made outside the lock: defining a class may request other classes. Two
  // threads may both make one; the first to register it wins.
  Any made = make_boxed_class(type_name, make_default);
  auto cls = Class_Generic::cast(made);
  if (!cls) {
    const auto error = Error::cast(made);
    throw std::runtime_error("Unable to define the boxed class for " + type_name +
                             (error ? ": " + error->message().toUTF8() : std::string()));
  }
  std::lock_guard guard(boxed.lock);
  // try_emplace keeps an entry that another thread registered first, so every caller gets that
  // single class and a class made by the losing thread is dropped.
  return boxed.by_name.try_emplace(type_name, boxed_class_entry{*cls, std::move(make_default)}).first->second.cls;
}

// Each byte is XORed into the hash before the multiply, starting from the offset basis. Empty
// input returns the offset basis unchanged.
std::uint64_t fnv1a(const void* data, std::size_t size) noexcept {
  constexpr std::uint64_t offset_basis = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t prime = 0x100000001b3ULL;
  std::uint64_t hash = offset_basis;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= prime;
  }
  return hash;
}

}  // namespace vesk
