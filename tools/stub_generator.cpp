/*
 * Builds the text of a Python stub module for a host module. The stub_writer constructor sorts the
 * module's classes into ones written as class bodies and ones re-exported by an import line, and
 * keeps module functions whose names no class took. text() writes classes in dependency order,
 * then class aliases, then functions, into body_; assembled() then puts the typing header, the
 * builtins and module imports, and the re-export lines in front. names_ is shared with the
 * type-text helpers: its shadowed set is reset before each class or function, and its used set,
 * which is filled while the body is written, decides in write_imports which imports appear, so the
 * body must be written before assembly.
 */
#include "tools/stub_generator.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/python_type_class.hpp"
#include "tools/python_identifier.hpp"
#include "tools/python_member_kind.hpp"
#include "tools/python_parameter_shapes.hpp"
#include "tools/python_type_text.hpp"
#include "tools/stub_class_names.hpp"
#include "tools/stub_class_order.hpp"

namespace vesk::python {

namespace {

bool is_private(const String& name) { return name.startsWith(u"_"); }

// The modules the stub's own texts name ("builtins.property"): a member of
// that name would hide them from the rest of its class or module.
bool is_reserved(const String& name) { return name == u"builtins" || name == u"typing"; }

// __init__ is the only underscore name written, and only as a method.
bool is_written_method(const String& name) {
  return (!is_private(name) || name == u"__init__") && python_is_writable_name(name) && !is_reserved(name);
}

bool is_written_member(const String& name) {
  return !is_private(name) && python_is_writable_name(name) && !is_reserved(name);
}

// A getter that is not invokable gives an untyped result.
Type getter_result_type(const Property& property) {
  const auto getter = I_Invokable_Generic::cast(property.getter());
  return getter ? getter->resultType() : Type::untyped();
}

struct stub_parameter {
  String name;
  python_parameter_kind kind;
  bool has_default;
};

// The host's parameter names (after a receiver put in front, when
// `inserted`, or given the receiver's name, when `renamed`) with the kinds
// and defaults Python gives them, its variadic parameters among them;
// nothing when the names are not Python's, or the receiver could not come
// first by position.
std::vector<stub_parameter> python_shaped(const std::vector<String>& names, bool inserted, bool renamed,
                                          const std::vector<python_parameter_shape>& shapes) {
  // Tracing names {"cls","x"} with inserted and shapes [x positional_or_keyword]: "cls" comes
  // first, "x" matches the shape, next reaches 2, and the result is [cls, x]. An empty result
  // tells the caller to fall back to the plain list.
  std::vector<stub_parameter> items;
  std::size_t next = 0;
  if (inserted) {
    const bool first_positional_only =
        !shapes.empty() && shapes.front().kind == python_parameter_kind::positional_only;
    items.push_back({names.front(), first_positional_only ? python_parameter_kind::positional_only
                                                          : python_parameter_kind::positional_or_keyword,
                     false});
    next = 1;
  }
  for (const python_parameter_shape& shape : shapes) {
    // Variadic shapes take no host name, so next stays where it is.
    if (shape.kind == python_parameter_kind::var_positional || shape.kind == python_parameter_kind::var_keyword) {
      items.push_back({shape.name, shape.kind, false});
      continue;
    }
    // More named shapes than host names: the shapes are not this signature's.
    if (next == names.size()) return {};
    // A renamed receiver is not compared by name, but it must be the first item and must be
    // passable by position.
    const bool receiver = renamed && next == 0;
    if (receiver ? shape.kind == python_parameter_kind::keyword_only || !items.empty()
                 : names[next] != shape.name) {
      return {};
    }
    items.push_back({names[next], shape.kind, shape.has_default});
    ++next;
  }
  // Host names left over also mean the shapes do not fit.
  if (next != names.size()) return {};
  return items;
}

// "a, /, b=..., *args, c, **kwargs": names Python cannot take are renamed,
// each name once.
String parameter_list(const std::vector<stub_parameter>& items) {
  std::vector<std::u16string> pieces;
  python_name_set used;
  bool starred = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const stub_parameter& item = items[i];
    // Ends a run of positional-only parameters: [a positional_only, b positional_or_keyword] gives
    // "a, /, b".
    if (i > 0 && items[i - 1].kind == python_parameter_kind::positional_only &&
        item.kind != python_parameter_kind::positional_only) {
      pieces.emplace_back(u"/");
    }
    // A bare "*" is needed only when no *args has already made the rest keyword-only.
    if (item.kind == python_parameter_kind::keyword_only && !starred) pieces.emplace_back(u"*");
    std::u16string text = item.name.str();
    // A keyword gets an underscore, so "lambda" becomes "lambda_".
    if (python_is_keyword(item.name)) {
      text += u'_';
    } else if (!python_is_identifier(item.name)) {
      // The index keeps the name unique: a third parameter named "a-b" becomes "_2".
      text = u"_" + String::fromUTF8(std::to_string(i)).str();  // positional only in effect
    }
    while (!used.insert(text).second) text += u'_';
    if (item.kind == python_parameter_kind::var_positional) {
      text.insert(0, u"*");
      starred = true;
    } else if (item.kind == python_parameter_kind::var_keyword) {
      text.insert(0, u"**");
    } else if (item.kind == python_parameter_kind::keyword_only) {
      starred = true;
    }
    if (item.has_default) text += u"=...";
    pieces.push_back(std::move(text));
  }
  // A list that ends with positional-only parameters still needs its closing "/".
  if (!items.empty() && items.back().kind == python_parameter_kind::positional_only) pieces.emplace_back(u"/");
  std::u16string joined;
  for (const std::u16string& piece : pieces) {
    if (!joined.empty()) joined += u", ";
    joined += piece;
  }
  return String(joined);
}

// Holds one module's stub while it is written; its fields are filled by the constructor and by
// text(), in that order.
class stub_writer {
 public:
  explicit stub_writer(const Module& module) : module_(module), python_module_(stub_python_module(module)) {
    for (stub_class_entry& entry : stub_classes(module)) {
      // With a Python module behind, a class that is not made from a Python type stands for one,
      // so the stub imports that type under each of its names instead of writing a class.
      const bool reexported = python_module_ && !dynamic_cast<const object_value_python_type*>(&entry.cls.impl());
      if (reexported) {
        for (const String& name : names_of(entry)) reexports_.append(stub_reexport_line(python_module_, name));
        // Written or not, the name is the module's.
        for (const String& name : names_of(entry)) module_names_.insert(name.str());
        continue;
      }
      for (const String& name : names_of(entry)) module_names_.insert(name.str());
      classes_.push_back(std::move(entry));
    }
    for (const auto& [key, value] : module.functions().pairs()) {
      const auto name = String::cast(key);
      const auto function = I_Invokable_Generic::cast(value);
      // A function name already taken by a class or by an earlier function is skipped: the first
      // definition keeps it.
      if (!name || !function || !is_written_member(*name) || module_names_.contains(name->str())) continue;
      module_names_.insert(name->str());
      functions_.emplace_back(*name, *function);
    }
    // Captures this, so the callback refers to this writer object.
    names_.class_text = [this](const Class_Generic& cls) { return class_text(cls); };
  }

  String text() {
    // Aliases come after every class body, so each alias names a class that is already defined.
    for (const stub_class_entry& entry : in_output_order(classes_)) write_class(entry.cls, entry.name);
    for (const stub_class_entry& entry : classes_) {
      for (const String& alias : entry.aliases) body_.append(u"\n").append(alias).append(u" = ").append(entry.name);
      if (!entry.aliases.empty()) body_.append(u"\n");
    }
    if (!functions_.empty()) body_.append(u"\n");
    for (const auto& [name, function] : functions_) {
      // write_class left a class's members in the set, so each function starts again from the
      // module's names.
      names_.shadowed = module_names_;
      write_function(name, function, python_method_kind::static_method, std::nullopt, u"");
    }
    return assembled();
  }

 private:
  static std::vector<String> names_of(const stub_class_entry& entry) {
    std::vector<String> names{entry.name};
    names.insert(names.end(), entry.aliases.begin(), entry.aliases.end());
    return names;
  }

  // A class's text where no standard name applies: the module's own name
  // for it, or the name in its declaring module through an import of that
  // module; Any for a class no stub defines.
  String class_text(const Class_Generic& cls) {
    // An enum is written as its values' type: str for string enums, int for the rest.
    if (is_enum_class(cls)) return String(I_StringEnum::getClass().isAncestor(cls) ? u"str" : u"int");
    for (const stub_class_entry& entry : classes_) {
      if (entry.cls.same(cls)) return entry.name;
    }
    // A class of another module is named through that module's import alias, for example
    // "_vesk.Point", provided that module's stub defines it.
    const auto declaring = Module::cast(cls.declaring_context());
    if (declaring && !declaring->same(module_) && python_is_dotted_name(declaring->name())) {
      if (const auto name = stub_class_name(*declaring, cls)) {
        return String(import_alias(declaring->name()).str() + u"." + name->str());
      }
    }
    // When the module defines Any itself, the qualified name is used and typing is marked for
    // import.
    if (!names_.shadowed.contains(u"Any")) return String(u"Any");
    names_.used.emplace(u"typing");
    return String(u"typing.Any");
  }

  // "import vesk as _vesk": a private name, so that the stub does not export
  // the module and no member of the module can take the name.
  String import_alias(const String& module) {
    // One alias per module: repeated lookups return the first one.
    auto found = imports_.find(module.str());
    if (found != imports_.end()) return String(found->second);
    // "vesk.core" becomes "_vesk_core", and it is lengthened by underscores while a module name
    // holds it.
    std::u16string alias = u"_" + module.str();
    std::replace(alias.begin(), alias.end(), u'.', u'_');
    while (module_names_.contains(alias)) alias += u'_';
    // Reserving the alias keeps later aliases and names from taking it.
    module_names_.insert(alias);
    imports_.emplace(module.str(), alias);
    return String(alias);
  }

  void write_class(const Class_Generic& cls, const String& name) {
    body_.append(u"\nclass ").append(name).append(u":\n");
    // Members shadow module names inside the class body.
    names_.shadowed = module_names_;
    for (const auto& [member, method] : cls.definedAbstractMethods()) names_.shadowed.insert(member.str());
    for (const auto& [member, method] : cls.definedMethods()) names_.shadowed.insert(member.str());
    for (const auto& properties : {cls.definedAbstractProperties(), cls.definedProperties()}) {
      for (const auto& [member, property] : properties) names_.shadowed.insert(member.str());
    }
    // Fields shadow module names as well, so annotations avoid every name the class body defines.
    for (const field_ident_untyped& field : cls.fields_idents()) names_.shadowed.insert(field.name().str());

    python_name_set written;
    // If nothing is appended after the header, the class gets "pass" so the body stays valid
    // Python.
    const std::size_t header_end = body_.length();
    for (const field_ident_untyped& field : cls.fields_idents()) {
      const String member = field.name();
      const auto entry = cls.definedField(field);
      // The written set lets the first of fields, methods and properties keep a name that appears
      // more than once.
      if (!entry || !is_written_member(member) || !written.insert(member.str()).second) continue;
      const auto type = Type::cast(entry->type);
      body_.append(u"\t").append(member).append(u": '");
      body_.append(type ? python_result_annotation(*type, cls, &names_) : String(u"Any")).append(u"'\n");
    }
    // Abstract methods go first, so when a name is both abstract and concrete, the abstract one is
    // written.
    for (const bool abstract : {true, false}) {
      for (const auto& [member, method] : abstract ? cls.definedAbstractMethods() : cls.definedMethods()) {
        if (!is_written_method(member) || !written.insert(member.str()).second) continue;
        write_method(cls, member, method, abstract);
      }
    }
    for (const auto& properties : {cls.definedAbstractProperties(), cls.definedProperties()}) {
      for (const auto& [member, property] : properties) {
        if (!is_written_member(member) || !written.insert(member.str()).second) continue;
        write_property(cls, member, property);
      }
    }
    if (body_.length() == header_end) body_.append(u"\tpass\n");
  }

  void write_method(const Class_Generic& cls, const String& name, const I_Invokable_Generic& method, bool abstract) {
    // A method that Python defines keeps its own receiver, which python_receiver renames.
    const python_method_kind kind = python_method_kind_of(cls, name);
    if (kind != python_method_kind::not_python) {
      write_function(name, method, kind, cls, u"\t", {}, true);
      return;
    }
    // A host method: an independent one takes no receiver, but for a
    // constructor; the signature of an abstract one often names only its
    // arguments.
    const bool independent = method.isIndependent();
    const bool init = name == u"__init__";
    const std::vector<Parameter> parameters = method.signature().parameters();
    const bool named_receiver = !parameters.empty() && parameters.front().name() == u"self";
    // An independent __init__ still gets "self" in front; an abstract bound method whose first
    // parameter is not "self" gets one too.
    const bool add_self = (independent && init) || (abstract && !independent && !named_receiver);
    write_function(name, method,
                   independent && !init ? python_method_kind::static_method : python_method_kind::instance, cls,
                   u"\t", add_self ? u"self" : u"");
  }

  // A def line; `receiver` is put in front of the signature's parameters
  // (a bound class method's "cls"). A Python method's own receiver is
  // renamed "self" or "cls", as checkers expect.
  void write_function(const String& name, const I_Invokable_Generic& function, python_method_kind kind,
                      const std::optional<Class_Generic>& cls, std::u16string_view indent,
                      std::u16string_view receiver = {}, bool python_receiver = false) {
    const auto signature = Signature::cast(function.signatureResult());
    std::vector<String> parameters;
    if (signature) {
      for (const Parameter& parameter : signature->parameters()) parameters.push_back(parameter.name());
    }
    // Clamped so that defaults never outnumber parameters.
    const std::size_t defaults = signature ? std::min(signature->defaults().size(), parameters.size()) : 0;
    const bool unbound = kind == python_method_kind::instance || kind == python_method_kind::class_unbound;
    if (kind == python_method_kind::class_bound) {
      receiver = u"cls";
    } else if (unbound && receiver.empty() && !signature) {
      receiver = kind == python_method_kind::instance ? u"self" : u"cls";
    } else if (unbound && receiver.empty() && parameters.empty()) {
      // A function of the class that takes no receiver can only be called
      // on the class.
      kind = python_method_kind::static_method;
    }
    const bool inserted = !receiver.empty();
    const bool renamed = !inserted && python_receiver &&
                         (kind == python_method_kind::instance || kind == python_method_kind::class_unbound);
    if (inserted) {
      parameters.insert(parameters.begin(), String(receiver));
    } else if (renamed) {
      // Python passes the receiver by position only: its name is free.
      parameters.front() = String(kind == python_method_kind::instance ? u"self" : u"cls");
    }
    std::vector<stub_parameter> items;
    // Shapes are asked for only when a signature exists; without one, the fallback below is used.
    if (const auto shapes = signature ? python_parameter_shapes(function) : std::nullopt) {
      items = python_shaped(parameters, inserted, renamed, *shapes);
    }
    // In the fallback, only the last `defaults` parameters get "=...": with 3 parameters and 1
    // default, only i == 2 passes 2 + 1 >= 3.
    if (items.empty()) {
      const auto trailing = python_parameter_kind::positional_or_keyword;
      for (std::size_t i = 0; i < parameters.size(); ++i) {
        items.push_back({parameters[i], trailing, i + defaults >= parameters.size()});
      }
      // What the signature does not tell is left open.
      if (!signature) {
        items.push_back({String(u"args"), python_parameter_kind::var_positional, false});
        items.push_back({String(u"kwargs"), python_parameter_kind::var_keyword, false});
      }
    }

    // Outside a class a static function is a plain def; __init__ never gets the decorator.
    if (kind == python_method_kind::static_method && cls && name != u"__init__") {
      body_.append(indent).append(u"@builtins.staticmethod\n");
    } else if (kind == python_method_kind::class_bound || kind == python_method_kind::class_unbound) {
      body_.append(indent).append(u"@builtins.classmethod\n");
    }
    body_.append(indent).append(u"def ").append(name).append(u"(").append(parameter_list(items));
    // Only methods with a receiver pass the class on, so that Self can stand for it in the
    // annotation.
    const bool receives_self = kind == python_method_kind::instance || kind == python_method_kind::class_bound ||
                               kind == python_method_kind::class_unbound;
    // A constructor gives None to Python; a static method has no Self.
    const String annotation =
        name == u"__init__" && cls
            ? String(u"None")
            : python_result_annotation(signature ? signature->resultType() : Type::untyped(),
                                       receives_self ? cls : std::nullopt, &names_);
    // The annotation is quoted, so it may name classes that are defined later in the stub.
    body_.append(u") -> '").append(annotation).append(u"': ...\n");
  }

  void write_property(const Class_Generic& cls, const String& name, const Property& property) {
    const String annotation = python_result_annotation(getter_result_type(property), cls, &names_);
    // An independent property becomes a plain class-level annotation.
    if (property.isIndependent()) {
      // Read on the class as on its instances.
      body_.append(u"\t").append(name).append(u": '").append(annotation).append(u"'\n");
      return;
    }
    body_.append(u"\t@builtins.property\n\tdef ").append(name).append(u"(self) -> '").append(annotation).append(u"': ...\n");
    // Without a setter the property stays read-only.
    if (property.setter().is_none()) return;
    body_.append(u"\t@").append(name).append(u".setter\n\tdef ").append(name).append(u"(self, value) -> None: ...\n");
  }

  String assembled() const {
    string_builder text;
    // A name the module's own definitions take is left to them.
    std::u16string header;
    // Each of these typing names is imported only when the module defines no member of that name.
    for (const std::u16string_view name : {u"Any", u"List", u"Optional", u"Self"}) {
      if (module_names_.contains(std::u16string(name))) continue;
      header += header.empty() ? u"from typing import " : u", ";
      header += name;
    }
    if (!header.empty()) text.append(std::u16string_view(header)).append(u'\n');
    // Always imported: the decorators are written as builtins.staticmethod, builtins.classmethod
    // and builtins.property.
    text.append(u"import builtins\n");
    write_imports(text);
    // std::map writes the module imports sorted by module name.
    for (const auto& [module, alias] : imports_) {
      text.append(u"import ").append(std::u16string_view(module)).append(u" as ").append(std::u16string_view(alias));
      text.append(u'\n');
    }
    // Re-export lines come before the body, so classes can refer to the re-exported names.
    text.append(reexports_.toString());
    text.append(body_.toString());
    return text.toString();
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
    // Used by class_text's typing.Any and possibly by other qualified names.
    if (names_.used.contains(u"typing")) text.append(u"import typing\n");
    for (const source& from : sources) {
      // Qualified names, where the module's own take the plain ones.
      if (names_.used.contains(u"import " + std::u16string(from.module))) {
        text.append(u"import ").append(from.module).append(u" as _").append(from.module).append(u'\n');
      }
      std::u16string line;
      for (const std::u16string_view name : from.names) {
        // Only the names that the written annotations used are imported.
        if (!names_.used.contains(std::u16string(name))) continue;
        line += line.empty() ? u"from " + std::u16string(from.module) + u" import " : std::u16string(u", ");
        line += name;
      }
      if (!line.empty()) text.append(std::u16string_view(line)).append(u'\n');
    }
  }

  Module module_;
  PyObject* python_module_;
  std::vector<stub_class_entry> classes_;
  std::vector<std::pair<String, I_Invokable_Generic>> functions_;
  // Every top-level name of the stub: classes, their aliases, functions and import aliases.
  python_name_set module_names_;
  // Module name to private alias, as import_alias assigns them.
  std::map<std::u16string, std::u16string> imports_;
  string_builder reexports_;
  string_builder body_;
  // Shared with the type-text helpers: shadowed names, used imports and the class_text callback.
  python_stub_names names_;
};

}  // namespace

// A new writer for each call: text() appends to the writer's buffers, so one writer gives one
// stub.
String python_generate_stubs(const Module& module) {
  stub_writer writer(module);
  return writer.text();
}

}  // namespace vesk::python
