#include "tools/stub_class_order.hpp"

#include <algorithm>

namespace vesk::python {
namespace {

bool is_private(const String& name) { return name.startsWith(u"_"); }

Type getter_result_type(const Property& property) {
  const auto getter = I_Invokable_Generic::cast(property.getter());
  return getter ? getter->resultType() : Type::untyped();
}

void collect_classes(const Type& type, std::vector<Class_Generic>& out) {
  for (const Type::part& p : type.parts()) {
    if (p.kind == Type::part_kind::class_part) {
      out.push_back(*Class_Generic::cast(p.value));
    } else if (p.kind == Type::part_kind::type_part) {
      collect_classes(*Type::cast(p.value), out);
    }
  }
}

// The classes named by the results of the members the stub shows.
std::vector<Class_Generic> referenced_classes(const Class_Generic& cls) {
  std::vector<Class_Generic> out;
  for (const auto& methods : {cls.definedMethods(), cls.definedAbstractMethods()}) {
    for (const auto& [name, method] : methods) {
      if (!is_private(name) || name == u"__init__") collect_classes(method.resultType(), out);
    }
  }
  for (const auto& properties : {cls.definedProperties(), cls.definedAbstractProperties()}) {
    for (const auto& [name, property] : properties) {
      if (!is_private(name)) collect_classes(getter_result_type(property), out);
    }
  }
  return out;
}

// An insertion sort: each class moves to the front, stopping right after the
// nearest earlier class it refers to. It is stable for any number of
// classes, where a library sort would need an ordering this relation is not.
}  // namespace

std::vector<stub_class_entry> in_output_order(std::vector<stub_class_entry> entries) {
  struct ordered {
    stub_class_entry entry;
    std::vector<Class_Generic> refers_to;
  };
  std::vector<ordered> sorted;
  for (stub_class_entry& entry : entries) {
    ordered next{std::move(entry), {}};
    next.refers_to = referenced_classes(next.entry.cls);
    auto position = sorted.end();
    while (position != sorted.begin()) {
      const Class_Generic& before = std::prev(position)->entry.cls;
      const bool refers = std::any_of(next.refers_to.begin(), next.refers_to.end(),
                                      [&](const Class_Generic& target) { return target.same(before); });
      if (refers) break;
      --position;
    }
    sorted.insert(position, std::move(next));
  }
  std::vector<stub_class_entry> order;
  order.reserve(sorted.size());
  for (ordered& o : sorted) order.push_back(std::move(o.entry));
  return order;
}

}  // namespace vesk::python
