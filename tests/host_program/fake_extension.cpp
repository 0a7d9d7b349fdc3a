// A stand-in for the language extension: registers the vesk.python functions
// the host program calls, with behaviour the tests can recognise.
//   evaluate_expr: "fail" -> an Error; code with '=' -> a SyntaxError;
//     "none" -> None; "number" -> 42; "order" -> the start-up events so far;
//     "repr(vesk_front_value)" -> "repr:" and the display of that local;
//     anything else -> the code reversed.
//   evaluate: code with "raise" -> an Error; code with "pass" -> None;
//     anything else -> "executed: " and the code.
//   python_generate_stubs: "# stubs for " and the module's name.
// With VESK_FAKE_EXTENSION_BARE set it registers no function.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "vesk/vesk.hpp"

namespace {

using vesk::Any;
using vesk::String;

std::vector<std::string>& events() {
  static auto* recorded = new std::vector<std::string>;
  return *recorded;
}

String joined_events() {
  std::string text;
  for (const auto& event : events()) text += (text.empty() ? "" : " ") + event;
  return String::fromUTF8(text);
}

Any evaluate_expr(const String& code, const Any& locals, const Any& /*globals*/) {
  if (code == u"repr(vesk_front_value)") {
    const auto map = vesk::HashMap_Generic::cast(locals);
    const auto value = map ? map->find(String(u"vesk_front_value")) : std::nullopt;
    return String(u"repr:" + vesk::display(value.value_or(Any())).str());
  }
  if (code == u"fail") return vesk::Error(String(u"ValueError: failure requested"));
  if (code.contains(u"=")) return vesk::Error(String(u"SyntaxError: invalid syntax"));
  if (code == u"none") return {};
  if (code == u"number") return vesk::Integer(42);
  if (code == u"order") return joined_events();
  std::u16string reversed = code.str();
  std::reverse(reversed.begin(), reversed.end());
  return String(reversed);
}

Any evaluate(const String& code, const Any& /*locals*/, const Any& /*globals*/, const Any& /*out_locals*/) {
  if (code.contains(u"raise")) return vesk::Error(String(u"RuntimeError: raised on request"));
  if (code.contains(u"pass")) return {};
  return String(u"executed: " + code.str());
}

Any generate_stubs(const vesk::Module& module) { return String(u"# stubs for " + module.name().str()); }

void register_functions() {
  const std::vector<String> code_names = {u"code", u"locals", u"globals", u"outLocals"};
  vesk::register_function("vesk.python", "evaluate_expr",
                          vesk::make_native_function(&evaluate_expr, u"evaluate_expr", code_names, {Any(), Any()}));
  vesk::register_function("vesk.python", "evaluate",
                          vesk::make_native_function(&evaluate, u"evaluate", code_names, {Any(), Any(), Any()}));
  vesk::register_function("vesk.python", "python_generate_stubs",
                          vesk::make_native_function(&generate_stubs, u"python_generate_stubs", {u"module"}));
}

// Added from the highest level down: only running them level by level puts
// the events in order.
[[maybe_unused]] const bool handlers_added = [] {
  vesk::add_init_handler(vesk::InitLevel::Functions, [] {
    events().emplace_back("4");
    if (std::getenv("VESK_FAKE_EXTENSION_BARE") == nullptr) register_functions();  // NOLINT(concurrency-mt-unsafe)
  });
  vesk::add_init_handler(vesk::InitLevel::Scripts, [] {
    events().emplace_back("2");
    vesk::get_logger().log(vesk::log_warning, String(u"fake extension starting"));
  });
  vesk::add_init_handler(vesk::InitLevel::Classes, [] { events().emplace_back("1"); });
  return true;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) void kestrafon_extension_init() { events().emplace_back("init"); }
extern "C" __attribute__((visibility("default"))) void kestrafon_extension_bind_api() { events().emplace_back("bind"); }
