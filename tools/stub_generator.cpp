#include "tools/stub_generator.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "language/evaluation.hpp"
#include "tools/python_type_text.hpp"

namespace vesk::python {

namespace {

using keyword_set = std::unordered_set<std::u16string>;

keyword_set read_keywords() {
  keyword_set words;
  const Any list = force(language_python_evaluate_method(
      Any(), String(u"\n            import keyword\n            return keyword.kwlist\n        "), Any(), Any(), Any()));
  const auto iterable = I_Iterable_Generic::cast(list);
  if (!iterable) return words;
  const auto iterator = I_Iterator_Generic::cast(force(iterable->iter()));
  if (!iterator) return words;
  for (;;) {
    const Any item = force(iterator->next());
    if (Error::cast(item)) break;  // StopIteration, or a failure: what was read stays
    if (const auto word = String::cast(item)) words.insert(word->str());
  }
  return words;
}

// Filled once. Not a function-local static: its guard would be a lock held
// while waiting for the interpreter lock, which a Python thread calling in
// here could hold. Two first calls may both read the list; one set wins.
const keyword_set& keywords() {
  static std::atomic<const keyword_set*> published{nullptr};
  if (const keyword_set* ready = published.load(std::memory_order_acquire)) return *ready;
  auto fresh = std::make_unique<const keyword_set>(read_keywords());
  const keyword_set* expected = nullptr;
  if (published.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();  // lives as long as the process
  }
  return *expected;
}

bool is_keyword(const String& name) { return keywords().contains(name.str()); }

bool is_private(const String& name) { return name.startsWith(u"_"); }

bool is_written_method(const String& name) { return (!is_private(name) || name == u"__init__") && !is_keyword(name); }

bool is_written_property(const String& name) { return !is_private(name) && !is_keyword(name); }

bool is_enum(const Class_Generic& cls) {
  return I_Enum::getClass().isAncestor(cls) || I_StringEnum::getClass().isAncestor(cls);
}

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
std::vector<Class_Generic> classes_in_output_order(const Module& module) {
  struct entry {
    Class_Generic cls;
    std::vector<Class_Generic> refers_to;
  };
  std::vector<entry> sorted;
  for (const auto& [name, value] : module.classes().pairs()) {
    const auto cls = Class_Generic::cast(value);
    // Python cannot name a class called by a keyword.
    if (!cls || is_enum(*cls) || is_keyword(cls->name())) continue;
    entry next{*cls, referenced_classes(*cls)};
    auto position = sorted.end();
    while (position != sorted.begin()) {
      const Class_Generic& before = std::prev(position)->cls;
      const bool refers = std::any_of(next.refers_to.begin(), next.refers_to.end(),
                                      [&](const Class_Generic& target) { return target.same(before); });
      if (refers) break;
      --position;
    }
    sorted.insert(position, std::move(next));
  }
  std::vector<Class_Generic> order;
  order.reserve(sorted.size());
  for (entry& e : sorted) order.push_back(std::move(e.cls));
  return order;
}

class stub_writer {
 public:
  explicit stub_writer(const std::vector<Class_Generic>& classes) {
    for (const Class_Generic& cls : classes) names_.shadowed.insert(cls.name().str());
  }

  void write_class(const Class_Generic& cls) {
    body_.append(u"\nclass ").append(cls.name()).append(u":\n");
    const std::size_t header_end = body_.length();
    for (const auto& [name, method] : cls.definedAbstractMethods()) write_method(cls, name, method, true);
    for (const auto& [name, method] : cls.definedMethods()) write_method(cls, name, method, false);
    for (const auto& properties : {cls.definedAbstractProperties(), cls.definedProperties()}) {
      for (const auto& [name, property] : properties) write_property(cls, name, property);
    }
    if (body_.length() == header_end) body_.append(u"\tpass\n");
  }

  String text() const {
    string_builder text;
    // A name the module's own classes take is left to them.
    std::u16string header;
    for (const std::u16string_view name : {u"Any", u"List", u"Optional", u"Self"}) {
      if (names_.shadowed.contains(std::u16string(name))) continue;
      header += header.empty() ? u"from typing import " : u", ";
      header += name;
    }
    if (!header.empty()) text.append(std::u16string_view(header)).append(u'\n');
    text.append(u"import builtins\n");
    write_imports(text);
    text.append(body_.toString());
    return text.toString();
  }

 private:
  void write_method(const Class_Generic& cls, const String& name, const I_Invokable_Generic& method, bool abstract) {
    if (!is_written_method(name)) return;
    const bool init = name == u"__init__";
    const bool independent = method.isIndependent();
    const Signature signature = method.signature();
    std::vector<String> parameters;
    for (const Parameter& parameter : signature.parameters()) parameters.push_back(parameter.name());
    // The signature of an abstract member often names only its arguments.
    const bool named_receiver = !parameters.empty() && parameters.front() == u"self";
    if ((independent && init) || (abstract && !independent && !named_receiver)) {
      parameters.insert(parameters.begin(), String(u"self"));
    }

    // A checker reads the first parameter of a plain def as the receiver.
    if (independent && !init) body_.append(u"\t@staticmethod\n");
    body_.append(u"\tdef ").append(name).append(u"(");
    bool first = true;
    for (const String& parameter : parameters) {
      if (!first) body_.append(u", ");
      first = false;
      body_.append(parameter);
      if (is_keyword(parameter)) body_.append(u'_');
    }
    // A constructor gives None to Python; a static method has no Self.
    const String annotation =
        init ? String(u"None")
             : python_result_annotation(signature.resultType(),
                                        independent ? std::nullopt : std::optional<Class_Generic>(cls), &names_);
    body_.append(u") -> '").append(annotation).append(u"': ...\n");
  }

  void write_property(const Class_Generic& cls, const String& name, const Property& property) {
    if (!is_written_property(name)) return;
    body_.append(u"\t@property\n\tdef ").append(name).append(u"(self) -> '");
    body_.append(python_result_annotation(getter_result_type(property), cls, &names_)).append(u"': ...\n");
  }

  void write_imports(string_builder& text) const {
    struct source {
      std::u16string_view module;
      std::vector<std::u16string_view> names;
    };
    const std::array<source, 3> sources = {
        source{u"typing",
               {u"Callable", u"Iterable", u"Iterator", u"Mapping", u"MutableMapping", u"Sequence", u"MutableSequence",
                u"Set", u"MutableSet"}},
        source{u"datetime", {u"date", u"time", u"datetime"}},
        source{u"decimal", {u"Decimal"}},
    };
    if (names_.used.contains(u"typing")) text.append(u"import typing\n");
    for (const source& from : sources) {
      std::u16string line;
      for (const std::u16string_view name : from.names) {
        if (!names_.used.contains(std::u16string(name))) continue;
        line += line.empty() ? u"from " + std::u16string(from.module) + u" import " : std::u16string(u", ");
        line += name;
      }
      if (!line.empty()) text.append(std::u16string_view(line)).append(u'\n');
    }
  }

  string_builder body_;
  python_stub_names names_;
};

}  // namespace

String python_generate_stubs(const Module& module) {
  keywords();
  const std::vector<Class_Generic> classes = classes_in_output_order(module);
  stub_writer writer(classes);
  for (const Class_Generic& cls : classes) writer.write_class(cls);
  return writer.text();
}

}  // namespace vesk::python
