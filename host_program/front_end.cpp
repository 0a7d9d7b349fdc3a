/*
 * Reaches the language through functions the extension registers in the host module vesk.python,
 * looked up by name at each call. call_python finds the function, invokes it inside vesk::guarded
 * and forces the result. The evaluation helpers and the stub generator all go through it. render
 * turns a result into text by trying Python's repr, then the language class's toCode, then the
 * host's display. report prints a result or an Error and gives the exit status.
 */
#include "host_program/front_end.hpp"

#include <optional>
#include <string>

#include "language/catalogue_names.hpp"
#include "vesk/class.hpp"
#include "vesk/error.hpp"
#include "vesk/hashmap.hpp"
#include "vesk/invokable.hpp"
#include "vesk/lazy.hpp"
#include "vesk/module.hpp"
#include "vesk/reflection.hpp"

namespace vesk_host {

namespace {

// Gives the invokable, or an Error naming what is missing; call_python tells these apart by
// casting.
vesk::Any python_function(std::string_view name) {
  const std::optional<vesk::Module> module = vesk::find_module(vesk::String(python_module));
  if (!module) {
    return vesk::Error(vesk::String(u"The host module '{}' is missing: the language extension did not register it.")
                           .arg(vesk::String(python_module)));
  }
  const vesk::String function_name = vesk::String::fromUTF8(name);
  const std::optional<vesk::Any> found = module->functions().find(function_name);
  // An entry that exists but is not invokable gets the same Error as a missing one.
  const auto function = found ? vesk::I_Invokable_Generic::cast(*found) : std::nullopt;
  if (!function) {
    return vesk::Error(vesk::String(u"The host module '{}' has no function '{}': the language extension did not "
                                    u"register it.")
                           .arg(vesk::String(python_module), function_name));
  }
  return *function;
}

// A method of the language class the extension registers; the program does
// not link the extension, so it finds it through the host.
std::optional<vesk::I_Invokable_Generic> language_method(std::string_view name) {
  const std::optional<vesk::Module> module = vesk::find_module(vesk::String(python_module));
  if (!module) return std::nullopt;
  const auto cls =
      vesk::Class_Generic::cast(module->propertyValue(vesk::property_ident_untyped::literal("LanguagePython")));
  if (!cls) return std::nullopt;
  return cls->definedMethod(vesk::method_ident_untyped::literal(name));
}

// Judged only by the message text. Any other Error, such as a NameError, is returned as it is, so
// the line does not run a second time as statements.
bool is_syntax_error(const vesk::Any& result) {
  const auto error = vesk::Error::cast(result);
  if (!error) return false;
  const vesk::String message = error->message();
  return message.contains(u"SyntaxError") || message.contains(u"invalid syntax");
}

// Flushes after each line so that out and err appear in the order they were written.
void write_line(std::string text, std::FILE* stream) {
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

vesk::Any call_python(std::string_view function, const std::vector<vesk::Any>& arguments) {
  return vesk::guarded([&] {
    vesk::Any found = python_function(function);
    const auto invokable = vesk::I_Invokable_Generic::cast(found);
    // Not invokable means `found` is the Error built by python_function.
    if (!invokable) return found;
    return vesk::force(invokable->invokeWith(arguments));
  });
}

vesk::Any evaluate_expression(std::string_view code) {
  return call_python("evaluate_expr", {vesk::String::fromUTF8(code)});
}

vesk::Any evaluate_statements(std::string_view code) { return call_python("evaluate", {vesk::String::fromUTF8(code)}); }

vesk::Any evaluate_line(std::string_view line) {
  vesk::Any result = evaluate_expression(line);
  return is_syntax_error(result) ? evaluate_statements(line) : result;
}

vesk::Any generate_stubs(std::string_view module_name) {
  const vesk::String name = vesk::String::fromUTF8(module_name);
  // A registered host module is passed to the stub generator itself.
  if (const std::optional<vesk::Module> module = vesk::find_module(name)) {
    return call_python("python_generate_stubs", {*module});
  }
  // A Python module the catalogue has not loaded yet: the extension loads
  // it when handed the module. Only one the catalogue would load is
  // imported here: importing some runs a program (a browser, a test suite)
  // or writes into the stubs.
  constexpr std::u16string_view catalogue_prefix = u"python.";
  // Needs a non-empty name after the prefix: "python.json" gives "json".
  if (name.startsWith(catalogue_prefix) && name.length() > catalogue_prefix.size()) {
    const vesk::String python_name = name.sliced(catalogue_prefix.size());
    if (!vesk::python::catalogue_loads(python_name.view())) {
      return vesk::Error(vesk::String(u"The module catalogue leaves out '{}'.").arg(name));
    }
    // The map binds `name` for the expression; keys are Strings and values untyped.
    vesk::HashMap_Generic locals(vesk::Type::of(vesk::String::getClass()), vesk::Type::untyped());
    locals.put(vesk::String(u"name"), python_name);
    vesk::Any imported =
        call_python("evaluate_expr", {vesk::String(u"__import__('importlib').import_module(name)"), locals});
    // A failed import is returned rather than passed on to the stub generator.
    if (vesk::Error::cast(imported)) return imported;
    return call_python("python_generate_stubs", {imported});
  }
  return vesk::Error(vesk::String(u"No host module is named '{}'.").arg(name));
}

std::string render(const vesk::Any& value) {
  // Text prints without quotes or escapes.
  if (const auto text = vesk::String::cast(value)) return text->toUTF8();
  // Python's repr of the value as Python sees it, as python3's prompt shows it.
  vesk::HashMap_Generic locals(vesk::Type::of(vesk::String::getClass()), vesk::Type::untyped());
  // The value is bound to the local name so the repr expression can refer to it.
  locals.put(vesk::String(render_local_name), value);
  // A repr that fails, or gives no String, falls through to toCode.
  if (const auto text = vesk::String::cast(call_python("evaluate_expr", {vesk::String(render_code), locals}))) {
    return text->toUTF8();
  }
  const vesk::Any code = vesk::guarded([&] {
    const auto to_code = language_method("toCode");
    return to_code ? vesk::force(to_code->invokeWith({value})) : vesk::Any();
  });
  if (const auto text = vesk::String::cast(code)) return text->toUTF8();
  return vesk::display(value).toUTF8();
}

int report(const vesk::Any& result, bool show_none, std::FILE* out, std::FILE* err) {
  if (const auto error = vesk::Error::cast(result)) {
    // A Python exception prints as Python reports it; other errors as their
    // message.
    const auto origin = error->origin();
    const std::string report = origin ? origin->report().toUTF8() : std::string();
    // An Error with no origin, or with an empty Python report, prints its message instead.
    if (report.empty()) {
      write_line(error->message().toUTF8(), err);
    } else {
      std::fwrite(report.data(), 1, report.size(), err);
      std::fflush(err);
    }
    return 1;
  }
  // None prints only when show_none is set; run_host_mode sets it for -e, not for --statements.
  if (show_none || !result.is_none()) {
    write_line(render(result), out);
  }
  return 0;
}

}  // namespace vesk_host
