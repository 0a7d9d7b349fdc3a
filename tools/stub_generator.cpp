#include "tools/stub_generator.hpp"

namespace vesk::python {

Any python_generate_stubs(const Module& module) {
  return Error(String(u"Stub generation for module {} is not available yet.").arg(module.name()));
}

}  // namespace vesk::python
