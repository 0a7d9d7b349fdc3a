/*
 * Implements Type as an immutable value of one of five forms: untyped, any, a single part, a
 * union, or an intersection. A part is a class, a literal value, a predicate function, or a nested
 * Type. The factories build parts, and combine flattens and de-duplicates them so that a one-part
 * result is returned in its single form. specializes, accepts, toClass and toString each branch
 * first on the form and then on the kinds of the parts. For literal parts they call equal_objects
 * and display, which can reach class members whose signatures are themselves Types.
 */
#include "vesk/type.hpp"

#include <algorithm>

#include "vesk/builder.hpp"
#include "vesk/lazy.hpp"
#include "vesk/values.hpp"

// Where types, properties and member lookup close their circle (see
// host/README.md): a literal part holds a value, and equal_objects and
// display may ask that value's class for __isSame__ or __display__, whose
// signatures are made of Types.
#include "vesk/reflection.hpp"

namespace vesk {

// Payload of every Type. A single form has exactly one part, any and untyped have none, and union
// and intersection forms built by combine have two or more parts, none of them duplicates.
class object_value_type final : public object_value {
 public:
  enum class form { untyped, any, single, union_of, intersection_of };

  object_value_type(form shape, std::vector<Type::part> parts) : shape_(shape), parts_(std::move(parts)) {}

  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const override { return Type::getClass(); }
  bool is_immutable() const noexcept override { return true; }

  // Mixes the form with each part's object address, taken in order.
  std::uint64_t hash_value() const noexcept override {
    std::uint64_t hash = static_cast<std::uint64_t>(shape_) * 0x9e3779b97f4a7c15ULL;
    for (const Type::part& p : parts_) {
      hash ^= reinterpret_cast<std::uintptr_t>(p.value.get()) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    }
    return hash;
  }

  // Parts are compared in order, so A | B and B | A are not equal. Nested types compare
  // structurally, while classes, literals and predicates compare by identity.
  bool equals(const object_value& other) const noexcept override {
    auto that = dynamic_cast<const object_value_type*>(&other);
    if (!that || that->shape_ != shape_ || that->parts_.size() != parts_.size()) return false;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      const Type::part& a = parts_[i];
      const Type::part& b = that->parts_[i];
      if (a.kind != b.kind) return false;
      if (a.kind == Type::part_kind::type_part) {
        if (!a.value.get()->equals(*b.value.get())) return false;
      } else if (!a.value.same(b.value)) {
        return false;
      }
    }
    return true;
  }

  std::optional<std::u16string> display_text() const override { return Type::cast(Any(this))->toString().str(); }

  form shape() const noexcept { return shape_; }
  const std::vector<Type::part>& parts() const noexcept { return parts_; }

 private:
  form shape_;
  std::vector<Type::part> parts_;
};

namespace {

// The only script-visible member is the read-only text property, which is the same as toString().
void populate_type_class(object_value_class& cls) {
  class_builder_base()
      .add_entry(entry_doc, "A static type: classes joined as a union or an intersection.")
      .add_entry(entry_properties, property_builder("text")
                                       .assign_getter([](const Type& self) { return self.toString(); })
                                       .assign_doc("The type as text."))
      .add_entry(entry_module, "vesk")
      .apply(cls);
}

Any make_type(object_value_type::form shape, std::vector<Type::part> parts) {
  return Any(new object_value_type(shape, std::move(parts)));
}

bool is_none_class(const Any& cls) { return cls.same(None::getClass()); }

// Turns a part back into a Type of its own. A nested type is returned as it is, and the other
// kinds go through the matching factory. Any kind other than type, class or literal is treated as
// a predicate.
Type single_part_type(const Type::part& p) {
  if (p.kind == Type::part_kind::type_part) return *Type::cast(p.value);
  if (p.kind == Type::part_kind::class_part) return Type::of(*Class_Generic::cast(p.value));
  if (p.kind == Type::part_kind::literal_part) return Type::literal(p.value);
  return Type::predicate(p.value);
}

// Matches the Lazy class itself and any specialisation of it, so a Lazy<...> class also accepts
// lazy values.
bool is_lazy_class(const Class_Generic& cls) {
  const Class_Generic lazy = Lazy_Generic::getClass();
  return cls.same(lazy) || cls.genericDefinition().same(lazy);
}

}  // namespace

// A default-constructed Type is untyped.
Type::Type() : Any(untyped()) {}

Type::Type(const object_value_type* value) noexcept : Any(value) {}

const object_value_type& Type::impl() const noexcept { return *static_cast<const object_value_type*>(get()); }

Class_Generic Type::getClass() {
  static builtin_class cls(u"Type", populate_type_class);
  return cls.get();
}

std::optional<Type> Type::cast(const Any& value) {
  if (auto type = value.as<object_value_type>()) return Type(type);
  return std::nullopt;
}

// The function-local static gives every untyped Type the same object. The shape checks, not
// identity, still decide isUntyped.
Type Type::untyped() {
  static const Any value = make_type(object_value_type::form::untyped, {});
  return Type(static_cast<const object_value_type*>(value.get()));
}

Type Type::any() {
  static const Any value = make_type(object_value_type::form::any, {});
  return Type(static_cast<const object_value_type*>(value.get()));
}

// None is an ordinary single class part, which is what isNone and isOption look for.
Type Type::none() { return of(None::getClass()); }

Type Type::of(const Class_Generic& cls) {
  return *cast(make_type(object_value_type::form::single, {part{part_kind::class_part, cls}}));
}

Type Type::literal(const Any& value) {
  return *cast(make_type(object_value_type::form::single, {part{part_kind::literal_part, value}}));
}

Type Type::predicate(const Any& function) {
  return *cast(make_type(object_value_type::form::single, {part{part_kind::predicate_part, function}}));
}

namespace {

// Flattens the members into distinct parts. In a union, Any or Untyped ends the work at once, and
// whichever comes first wins. In an intersection they are skipped. A member of the same form, or a
// single, adds its own parts. Any other member becomes one nested part. For example, union_of({A,
// A | B}) gives A | B, and union_of({A & B, C}) gives (A & B) | C.
Type combine(const std::vector<Type>& types, object_value_type::form shape) {
  std::vector<Type::part> parts;
  for (const Type& t : types) {
    if (shape == object_value_type::form::union_of) {
      if (t.isAny()) return Type::any();
      if (t.isUntyped()) return Type::untyped();
    } else if (t.isAny() || t.isUntyped()) {
      continue;  // an intersection with everything is the rest
    }
    const bool same_shape = shape == object_value_type::form::union_of ? t.isUnion() : t.isIntersection();
    std::vector<Type::part> pieces;
    if (same_shape || t.parts().size() == 1) {
      pieces = t.parts();
    } else {
      pieces.push_back(Type::part{Type::part_kind::type_part, t});
    }
    for (Type::part& piece : pieces) {
      const bool duplicate = std::any_of(parts.begin(), parts.end(), [&](const Type::part& existing) {
        if (existing.kind != piece.kind) return false;
        // Nested types count as duplicates when they are structurally equal, and the other kinds
        // only when they are the same object.
        if (piece.kind == Type::part_kind::type_part) return existing.value.get()->equals(*piece.value.get());
        return existing.value.same(piece.value);
      });
      if (!duplicate) parts.push_back(std::move(piece));
    }
  }
  // With nothing left, an empty union becomes untyped and an empty intersection, such as
  // intersection_of({Any}), becomes any. One part is unwrapped to its single form.
  if (parts.empty()) return shape == object_value_type::form::union_of ? Type::untyped() : Type::any();
  if (parts.size() == 1) return single_part_type(parts.front());
  return *Type::cast(make_type(shape, std::move(parts)));
}

}  // namespace

Type Type::union_of(const std::vector<Type>& types) { return combine(types, object_value_type::form::union_of); }

Type Type::intersection_of(const std::vector<Type>& types) {
  return combine(types, object_value_type::form::intersection_of);
}

// An option is a union with None, so option(Int) gives Int | None. Because combine de-duplicates,
// option(None) is just None.
Type Type::option(const Type& type) { return union_of({type, none()}); }

const std::vector<Type::part>& Type::parts() const { return impl().parts(); }

bool Type::isAny() const { return impl().shape() == object_value_type::form::any; }
bool Type::isUntyped() const { return impl().shape() == object_value_type::form::untyped; }
bool Type::isUnion() const { return impl().shape() == object_value_type::form::union_of; }
bool Type::isIntersection() const { return impl().shape() == object_value_type::form::intersection_of; }

bool Type::isNone() const {
  return impl().shape() == object_value_type::form::single && parts().front().kind == part_kind::class_part &&
         is_none_class(parts().front().value);
}

// Exactly two parts with exactly one of them None. Int | None qualifies, while Int | String | None
// does not.
bool Type::isOption() const {
  if (!isUnion() || parts().size() != 2) return false;
  const int nones = static_cast<int>(std::count_if(parts().begin(), parts().end(), [](const part& p) {
    return p.kind == part_kind::class_part && is_none_class(p.value);
  }));
  return nones == 1;
}

std::optional<Type> Type::optionValue() const {
  if (!isOption()) return std::nullopt;
  for (const part& p : parts()) {
    if (!(p.kind == part_kind::class_part && is_none_class(p.value))) return single_part_type(p);
  }
  return std::nullopt;
}

// Without conversion, only a single class part yields a class. With conversion, the search also
// follows nested types and the value of an option, so Int | None gives Int. Other unions and
// intersections give nullopt.
std::optional<Class_Generic> Type::toClass(bool allow_conversion) const {
  if (impl().shape() == object_value_type::form::single) {
    const part& p = parts().front();
    if (p.kind == part_kind::class_part) return Class_Generic::cast(p.value);
    if (p.kind == part_kind::type_part && allow_conversion) return Type::cast(p.value)->toClass(true);
    return std::nullopt;
  }
  if (allow_conversion) {
    if (auto value = optionValue()) return value->toClass(true);
  }
  return std::nullopt;
}

// The checks run in order. A union on the left needs all of its parts to fit. A union on the right
// needs one. An intersection on the right must be met in full. An intersection on the left needs
// one of its parts to fit. For example, Int specializes Int | String, but Int | String does not
// specialize Int.
bool Type::specializes(const Type& other) const {
  // Every type specializes Any and Untyped, and those two specialize only each other and
  // themselves.
  if (other.isAny() || other.isUntyped()) return true;
  if (isAny() || isUntyped()) return false;
  if (isUnion()) {
    return std::all_of(parts().begin(), parts().end(),
                       [&](const part& p) { return single_part_type(p).specializes(other); });
  }
  if (other.isUnion()) {
    return std::any_of(other.parts().begin(), other.parts().end(),
                       [&](const part& p) { return specializes(single_part_type(p)); });
  }
  if (other.isIntersection()) {
    return std::all_of(other.parts().begin(), other.parts().end(),
                       [&](const part& p) { return specializes(single_part_type(p)); });
  }
  if (isIntersection()) {
    return std::any_of(parts().begin(), parts().end(),
                       [&](const part& p) { return single_part_type(p).specializes(other); });
  }
  const part& mine = parts().front();
  const part& theirs = other.parts().front();
  if (mine.kind == part_kind::type_part) return Type::cast(mine.value)->specializes(other);
  if (theirs.kind == part_kind::type_part) return specializes(*Type::cast(theirs.value));
  if (theirs.kind == part_kind::class_part) {
    const Class_Generic target = *Class_Generic::cast(theirs.value);
    // Class against class uses ancestry, so a subclass specializes its base. A literal specializes
    // the classes of its value. A predicate never specializes a class.
    if (mine.kind == part_kind::class_part) return target.isAncestor(*Class_Generic::cast(mine.value));
    if (mine.kind == part_kind::literal_part) return target.isAncestor(raw_class_of(mine.value));
    return false;
  }
  if (theirs.kind == part_kind::literal_part) {
    return mine.kind == part_kind::literal_part && equal_objects(mine.value, theirs.value);
  }
  // What remains is a predicate on at least one side, and it matches only the same predicate
  // object.
  return mine.kind == theirs.kind && mine.value.same(theirs.value);
}

bool Type::accepts(const Any& value) const {
  switch (impl().shape()) {
    case object_value_type::form::any:
    case object_value_type::form::untyped:
      return true;
    case object_value_type::form::union_of:
      return std::any_of(parts().begin(), parts().end(),
                         [&](const part& p) { return single_part_type(p).accepts(value); });
    case object_value_type::form::intersection_of:
      return std::all_of(parts().begin(), parts().end(),
                         [&](const part& p) { return single_part_type(p).accepts(value); });
    case object_value_type::form::single:
      break;
  }
  const part& p = parts().front();
  switch (p.kind) {
    case part_kind::type_part:
      return Type::cast(p.value)->accepts(value);
    case part_kind::literal_part:
      return equal_objects(value, p.value);
    case part_kind::predicate_part: {
      auto predicate = I_Invokable_Generic::cast(p.value);
      if (!predicate) return false;
      // The predicate is called with the value and its result is forced. Only a Boolean true
      // accepts, so a non-invokable part or a non-Boolean answer rejects the value.
      auto answer = Boolean::cast(force((*predicate)(value)));
      return answer && answer->value();
    }
    case part_kind::class_part:
      break;
  }
  const Class_Generic cls = *Class_Generic::cast(p.value);
  // None and lazy values are handled before the ancestry check. None is accepted only by the None
  // class, and a lazy value only by Lazy or a specialisation of it.
  if (value.is_none()) return is_none_class(cls);
  if (value.type() == ObjectType::Lazy) return is_lazy_class(cls);
  return cls.isAncestor(raw_class_of(value));
}

namespace {

// Class name, followed by its type arguments in angle brackets when it is a specialisation, e.g.
// "List<Int>".
std::u16string class_text(const Class_Generic& cls) {
  std::u16string text = cls.name().str();
  if (cls.isSpecialisation()) {
    text += u'<';
    bool first = true;
    for (const Type& argument : cls.parameters()) {
      if (!first) text += u", ";
      first = false;
      text += argument.toString().str();
    }
    text += u'>';
  }
  return text;
}

}  // namespace

String Type::toString() const {
  switch (impl().shape()) {
    case object_value_type::form::any:
      return String(u"Any");
    case object_value_type::form::untyped:
      return String(u"Untyped");
    default:
      break;
  }
  std::u16string text;
  // A single part has no separator. Nested types are put in parentheses so that mixed forms read
  // clearly, e.g. "(A & B) | C".
  const char16_t* separator = isIntersection() ? u" & " : u" | ";
  bool first = true;
  for (const part& p : parts()) {
    if (!first) text += separator;
    first = false;
    switch (p.kind) {
      case part_kind::class_part:
        text += class_text(*Class_Generic::cast(p.value));
        break;
      case part_kind::type_part:
        text += u'(' + Type::cast(p.value)->toString().str() + u')';
        break;
      case part_kind::literal_part:
        text += display(p.value).str();
        break;
      case part_kind::predicate_part: {
        auto predicate = I_Invokable_Generic::cast(p.value);
        String name = predicate ? predicate->name() : String();
        // A predicate that is not invokable, or has no name, is shown as "{function}".
        text += name.isEmpty() ? std::u16string(u"{function}") : name.str();
        break;
      }
    }
  }
  return String(text);
}

// True for the same object, or for structurally equal types as defined by equals.
bool operator==(const Type& a, const Type& b) { return a.same(b) || a.get()->equals(*b.get()); }

}  // namespace vesk
