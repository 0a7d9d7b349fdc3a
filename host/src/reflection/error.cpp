/*
 * Defines the built-in Error class and its StopIteration subclass. Error instances carry a message
 * and may carry a native exception, a flag and a foreign origin. The class builder registers an
 * initializer, properties and an allocator. object_value_error guards the message and origin with
 * its own lock, so both can change after creation. Error wraps such values: ofClass builds
 * instances of subclasses, cast checks the value kind, and current_exception_to_error turns the
 * exception in flight into an Error.
 */
#include "vesk/error.hpp"

#include <mutex>

#include "vesk/builder.hpp"
#include "vesk/comparison_failure.hpp"
#include "vesk/reflection.hpp"

namespace vesk {
namespace {

// Registered as the class allocator: the instance starts with an empty message, which $__init__
// then fills in.
Any allocate_error(const Class_Generic& cls) { return Any(new object_value_error(cls, String())); }

// Unchecked downcast: the caller must pass a value that really holds an object_value_error.
const object_value_error& impl_of(const Any& value) { return *static_cast<const object_value_error*>(value.get()); }

void populate_error_class(object_value_class& cls) {
  class_builder_base()
      .add_entry(entry_doc, "A failure reported as a value.")
      .add_entry(entry_methods, method_builder_base("$__init__")
                                    .assign_func([](const Error& self, const String& message) {
                                      // Callable through a const reference because the message
                                      // sits behind the instance's lock rather than relying on
                                      // constness.
                                      impl_of(self).set_message(message);
                                    })
                                    .assign_defaults({String()})
                                    .signature("self, message")
                                    .assign_doc("Makes an error with the message."))
      .add_entry(entry_properties,
                 property_builder("message")
                     .assign_getter([](const Error& self) { return self.message(); })
                     .assign_doc("What went wrong."),
                 property_builder("originType")
                     .assign_getter([](const Error& self) {
                       // Without a foreign origin, both originType and traceback give an empty
                       // string.
                       const auto origin = self.origin();
                       return origin ? origin->type_name() : String();
                     })
                     .assign_doc("The type of the foreign failure this error was made from; empty for others."),
                 property_builder("traceback")
                     .assign_getter([](const Error& self) {
                       const auto origin = self.origin();
                       return origin ? origin->report() : String();
                     })
                     .assign_doc("The foreign failure's report, with where it happened and its causes; empty for "
                                 "others."))
      .add_entry(entry_module, "vesk")
      .traits(trait_exception)
      .allocator(allocate_error)
      .apply(cls);
}

// Adds no members of its own, only a doc, Error as its base and the module name.
void populate_stop_iteration_class(object_value_class& cls) {
  class_builder_base()
      .add_entry(entry_doc, "The end of an iteration.")
      .add_entry(entry_bases, Error::getClass())
      .add_entry(entry_module, "vesk")
      .apply(cls);
}

}  // namespace

object_value_error::object_value_error(const Class_Generic& cls, String message, std::exception_ptr exception,
                                       bool flag)
    : object_value_instance(cls), message_(std::move(message)), exception_(std::move(exception)), flag_(flag) {}

String object_value_error::message() const {
  std::lock_guard guard(lock_);
  return message_;
}

void object_value_error::set_message(String message) const {
  std::lock_guard guard(lock_);
  // Swapping leaves the old message in the parameter, so it is destroyed only after the lock is
  // released.
  std::swap(message_, message);
}

std::shared_ptr<const error_origin> object_value_error::origin() const {
  std::lock_guard guard(lock_);
  return origin_;
}

void object_value_error::set_origin(std::shared_ptr<const error_origin> origin) const {
  std::lock_guard guard(lock_);
  std::swap(origin_, origin);  // the old one is released outside the lock
}

// An error displays as its message alone.
std::optional<std::u16string> object_value_error::display_text() const { return message().str(); }

Error::Error(String message) : Any(new object_value_error(getClass(), std::move(message))) {}

Error::Error(String message, bool flag) : Any(new object_value_error(getClass(), std::move(message), nullptr, flag)) {}

Error::Error(String message, std::exception_ptr exception)
    : Any(new object_value_error(getClass(), std::move(message), std::move(exception))) {}

// Falls back to a plain Error with the same message when cls does not descend from Error, or when
// its allocator yields something other than an object_value_error.
Error Error::ofClass(const Class_Generic& cls, String message) {
  if (!getClass().isAncestor(cls)) return Error(std::move(message));
  Any instance = cls.allocateInstance();
  if (auto error = instance.as<object_value_error>()) {
    error->set_message(std::move(message));
    return Error(std::move(instance));
  }
  return Error(std::move(message));
}

std::optional<Error> Error::cast(const Any& value) {
  // Only plain objects whose value reports is_error qualify, and the result wraps that same value.
  if (value.type() == ObjectType::Object && value.get()->is_error()) return Error(value);
  return std::nullopt;
}

Class_Generic Error::getClass() {
  static builtin_class cls(u"Error", populate_error_class);
  return cls.get();
}

String Error::message() const { return impl_of(*this).message(); }
std::exception_ptr Error::exception() const { return impl_of(*this).exception(); }
bool Error::flag() const { return impl_of(*this).flag(); }
std::shared_ptr<const error_origin> Error::origin() const { return impl_of(*this).origin(); }
void Error::setOrigin(std::shared_ptr<const error_origin> origin) const { impl_of(*this).set_origin(std::move(origin)); }

StopIteration::StopIteration() : StopIteration(String()) {}

StopIteration::StopIteration(String message) : Error(Error::ofClass(getClass(), std::move(message))) {}

std::optional<StopIteration> StopIteration::cast(const Any& value) {
  // Accepts an Error only when its class descends from StopIteration's class.
  if (Error::cast(value) && getClass().isAncestor(raw_class_of(value))) return StopIteration(Any(value));
  return std::nullopt;
}

Class_Generic StopIteration::getClass() {
  static builtin_class cls(u"StopIteration", populate_stop_iteration_class);
  return cls.get();
}

Error current_exception_to_error() {
  std::exception_ptr current = std::current_exception();
  // Outside a catch handler there is no current exception, so a generic Error is returned.
  if (!current) return Error(String(u"Unknown native exception."));
  try {
    // Rethrowing lets the handlers below sort the exception by type; comparison_error must come
    // first, since as a std::runtime_error it would otherwise be caught as a std::exception.
    throw;
  } catch (const comparison_error& e) {
    return e.failure();  // the value's own failure, as it was reported
  } catch (const std::exception& e) {
    // The exception_ptr is kept, so the native exception can still be reached through exception().
    return Error(String::fromUTF8(e.what()), current);
  } catch (...) {
    return Error(String(u"Unknown native exception."), current);
  }
}

Error error_method_not_found(const Any& target, const method_ident_untyped& method) {
  // Uses display on the target, so a display protocol member on the target runs while this message
  // is built.
  return Error(String(u"Method '{}' not found in: {}.").arg(method.name(), display(target)));
}

Error error_cast(const Any& value, const Class_Generic& target) {
  return Error(String(u"Unable to cast a value of class '{}' to '{}'.").arg(qualname(value), target.qualname()));
}

}  // namespace vesk
