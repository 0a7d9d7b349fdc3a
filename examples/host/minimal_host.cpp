// The smallest host application: loads the Python extension, evaluates
// 1 + 2 and prints the host value it gives.
//   minimal_host [EXTENSION]    (the installed extension by default)
#include <cstdio>

#include "python_extension.hpp"

int main(int argc, char** argv) {
  const std::string extension = argc > 1 ? argv[1] : VESK_PYTHON_EXTENSION;
  if (const auto failure = load_python_extension(extension)) {
    std::fprintf(stderr, "minimal_host: %s\n", failure->c_str());
    return 1;
  }
  const vesk::Any result = call_python("evaluate_expr", {vesk::String(u"1 + 2")});
  if (const auto number = vesk::Integer::cast(result)) {
    std::printf("1 + 2 = %lld\n", static_cast<long long>(number->value()));
    return 0;
  }
  std::fprintf(stderr, "minimal_host: %s\n", vesk::display(result).toUTF8().c_str());
  return 1;
}
