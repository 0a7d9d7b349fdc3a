// The host program the host developer's guide (docs/host-guide.md) walks
// through: it loads the Python extension, evaluates code, reads results and
// errors, calls a Python function from host threads, and lets Python use a
// host module with a blocking function.
//   guide_host [EXTENSION]    (the installed extension by default)
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "inventory_module.hpp"
#include "python_extension.hpp"

namespace {

std::string text_of(const vesk::Any& value) { return vesk::display(value).toUTF8(); }

void evaluate_code() {
  // An expression, with host values as its variables.
  const vesk::Any amount =
      call_python("evaluate_expr", {vesk::String(u"price * quantity"),
                                    python_locals({{u"price", vesk::Float(2.5)}, {u"quantity", vesk::Integer(4)}})});
  if (const auto number = vesk::Float::cast(amount)) std::printf("amount: %g\n", number->value());

  // Statements run as a function body: `return` gives the result, and the
  // variables named by the keys of the last map are written back to it.
  const vesk::HashMap_Generic out = python_locals({{u"count", vesk::Any()}});
  const vesk::Any total = call_python(
      "evaluate", {vesk::String(u"values = [3, 1, 2]\ncount = len(values)\nreturn sum(values)"), vesk::Any(),
                   vesk::Any(), out});
  std::printf("total: %s, count: %s\n", text_of(total).c_str(), text_of(*out.find(vesk::String(u"count"))).c_str());
}

void read_errors() {
  const vesk::Any result = call_python("evaluate_expr", {vesk::String(u"{'tea': 1}['coffee']")});
  if (const auto error = vesk::Error::cast(result)) {
    std::printf("error: %s\n", error->message().toUTF8().c_str());
    // An Error made from a Python exception keeps the exception's type and
    // its traceback (the properties originType and traceback, too).
    if (const auto origin = error->origin()) {
      std::printf("Python type: %s\n", origin->type_name().toUTF8().c_str());
      std::printf("traceback:\n%s", origin->report().toUTF8().c_str());
    }
  }
}

void call_from_host_threads() {
  // A Python function reaches the host as an invokable: any host thread may
  // call it; each call takes the interpreter lock for its length.
  const auto square = vesk::I_Invokable_Generic::cast(
      call_python("evaluate", {vesk::String(u"def square(x):\n    return x * x\nreturn square")}));
  if (!square) return;
  std::atomic<std::int64_t> sum{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (std::int64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&square, &sum, t] {
      for (std::int64_t i = 0; i < 100; ++i) {
        if (const auto result = vesk::Integer::cast(square->invokeWith({vesk::Integer(t * 100 + i)}))) {
          sum += result->value();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::printf("sum of squares below 400: %lld\n", static_cast<long long>(sum.load()));
}

void use_host_module() {
  // Top-level host modules are globals of the code the extension runs.
  const vesk::Any result = call_python(
      "evaluate", {vesk::String(u"shelf = inventory.Shelf('tea')\n"
                                u"shelf.put('green')\n"
                                u"inventory.restock(shelf, 'green', 4)\n"
                                u"return shelf")});
  // The host object Python made, read by host code.
  if (!shelf_class().isAncestor(vesk::raw_class_of(result))) return;
  const auto count = vesk::I_Invokable_Generic::cast(result.boundMethod(vesk::method_ident_untyped::literal("count")));
  if (count) std::printf("green tea on the shelf: %s\n", text_of(count->invokeWith({vesk::String(u"green")})).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Host modules are defined at start-up, before any Python code runs.
  vesk::add_init_handler(vesk::InitLevel::Classes, register_inventory_module);
  const std::string extension = argc > 1 ? argv[1] : VESK_PYTHON_EXTENSION;
  if (const auto failure = load_python_extension(extension)) {
    std::fprintf(stderr, "guide_host: %s\n", failure->c_str());
    return 1;
  }
  evaluate_code();
  read_errors();
  call_from_host_threads();
  use_host_module();
  return 0;
}
